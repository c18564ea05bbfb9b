#pragma once
// One key's running use: its requests in the current minute, its tokens on the current UTC
// day, the counters /stats shows and the counts not yet written to the keys file. Shared by
// every worker thread; kept across reloads of the key table for as long as the key exists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace varnhold::auth {

using Clock = std::chrono::system_clock;

// Why a request over the key's limits is refused, and when to ask again.
struct LimitHit {
  enum class Kind { Rpm, DailyTokens };
  Kind kind;
  std::uint64_t retry_after_secs;  // at least 1
};

// Counts not yet in the file, for one UTC day.
struct PendingUse {
  std::chrono::sys_days day{};
  std::uint64_t requests = 0;
  std::uint64_t tokens = 0;
};

class KeyUse {
 public:
  // `tokens_today` seeds the day's count from the file at start-up.
  explicit KeyUse(std::chrono::sys_days today = {}, std::uint64_t tokens_today = 0);

  // Takes a place in the minute for one request, or says which limit is spent. The minute is
  // fixed: it starts with the first request after the previous one ended. A refused request
  // takes no place. No allocation.
  std::optional<LimitHit> admit(std::optional<std::uint64_t> rpm, std::optional<std::uint64_t> daily_tokens,
                                Clock::time_point now) noexcept;
  // Adds a finished request's usage to the day and the counters.
  void add_tokens(std::uint64_t input, std::uint64_t output, Clock::time_point now) noexcept;
  void note_refused() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t requests() const noexcept { return requests_.load(std::memory_order_relaxed); }
  std::uint64_t input_tokens() const noexcept { return input_.load(std::memory_order_relaxed); }
  std::uint64_t output_tokens() const noexcept { return output_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

  // Appends and clears the counts not yet written; at most one entry per UTC day.
  void take_pending(std::vector<PendingUse>& out);
  // Puts back counts whose write failed, for the next attempt.
  void restore_pending(const PendingUse& use);

 private:
  // Moves the day forward; `m_` held.
  void roll_day(std::chrono::sys_days today) noexcept;
  // The pending entry for `day`, at most two days kept (a third folds into the older one).
  PendingUse& pending_for(std::chrono::sys_days day) noexcept;

  mutable std::mutex m_;
  Clock::time_point window_start_{};
  std::uint64_t window_count_ = 0;
  std::chrono::sys_days day_{};
  std::uint64_t tokens_today_ = 0;
  PendingUse pending_[2]{};
  bool pending_used_[2]{false, false};

  std::atomic<std::uint64_t> requests_{0}, input_{0}, output_{0}, refused_{0};
};

}  // namespace varnhold::auth
