#pragma once
// Internal to the transport: the one timer behind all time-outs of a connection. Moving the
// deadline is a store, not a timer operation: the timer, armed at or before the deadline,
// re-arms itself when it fires early and calls back only once the deadline has passed. So a
// connection that answers request after request re-arms it about once per time-out period.
// Used only on the connection's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace varnhold::http::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // `expired` runs when a deadline passes, while `owner` (which owns this object) is alive.
  // Deadlines set before this never expire.
  void start(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
  }

  // `limit` from `from`; kNever for a zero limit (no time-out) or one beyond any use.
  static Clock::time_point after(std::chrono::milliseconds limit, Clock::time_point from = Clock::now()) {
    constexpr auto kLongest = std::chrono::hours(24 * 365 * 10);
    if (limit.count() <= 0 || limit >= kLongest) return kNever;
    return from + limit;
  }

  void set(Clock::time_point at) {
    deadline_ = at;
    if (at == kNever || stopped_) return;
    if (!armed_ || expiry_ > at) arm(at);
  }
  void clear() { deadline_ = kNever; }

  // No call back after this.
  void stop() {
    stopped_ = true;
    deadline_ = kNever;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = true;
    expiry_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, owner = owner_, generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto alive = owner.lock();
      if (!alive || generation != generation_ || stopped_) return;  // re-armed or stopped since
      armed_ = false;
      if (deadline_ == kNever) return;
      if (Clock::now() < deadline_) {
        arm(deadline_);
        return;
      }
      deadline_ = kNever;
      expired_();
    });
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> expired_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point expiry_{};  // where the timer is armed
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace varnhold::http::detail
