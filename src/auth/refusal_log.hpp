#pragma once
// Keeps a flood of refused requests to one WARN line per interval: every refusal is counted,
// and the first caller after the interval gets the count to write. Lock-free; shared by all
// worker threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace varnhold::auth {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(10)) noexcept : interval_(interval) {}

  // Counts one refusal. Returns the refusals to report (this one included) when a line is
  // due, else nullopt. The first refusal is reported at once.
  std::optional<std::uint64_t> note(Clock::time_point now) noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t due = next_ns_.load(std::memory_order_relaxed);
    if (now_ns < due) return std::nullopt;
    const std::int64_t next = now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
    if (!next_ns_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return std::nullopt;
    return count_.exchange(0, std::memory_order_relaxed);
  }

 private:
  Clock::duration interval_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> next_ns_{INT64_MIN};
};

}  // namespace varnhold::auth
