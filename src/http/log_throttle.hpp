#pragma once
// Internal to the transport: lets a line that may repeat many times a second (a failing
// accept) through at most once per interval, counting the ones held back in between.

#include <chrono>
#include <cstdint>
#include <optional>

namespace varnhold::http::detail {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // nullopt: hold this line back. Otherwise write it, with the number held back since the
  // last line written.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  std::uint64_t held_ = 0;
  bool written_ = false;
};

}  // namespace varnhold::http::detail
