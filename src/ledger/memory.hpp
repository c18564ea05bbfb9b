#pragma once
// What the process keeps in memory whether or not the ledger is on: the last rows, and totals
// per day since start-up. Both are safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ledger/row.hpp"
#include "ledger/summary.hpp"

namespace varnhold::ledger {

class RecentRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  void push(Row row);
  // Up to `limit` rows, newest first (at most kCapacity).
  std::vector<Row> recent(std::size_t limit = kCapacity) const;

 private:
  mutable std::mutex m_;
  std::vector<Row> rows_;  // a circle once full; next_ is where the next row goes
  std::size_t next_ = 0;
};

class LiveTotals {
 public:
  // Days older than this are forgotten, so a process that runs for years stays small.
  static constexpr int kKeptDays = 366;

  explicit LiveTotals(std::int64_t started_ms = now_ms());

  void add(const Row& row);
  // The same figures the ledger gives for the same rows, over the `days` UTC days up to the
  // day of `now` (days clamped to 1 or more).
  Summary summary(int days, std::int64_t now) const;
  std::int64_t started_ms() const noexcept { return started_ms_; }

 private:
  const std::int64_t started_ms_;
  mutable std::mutex m_;
  Aggregate totals_;
  std::int64_t last_day_ = 0;
};

}  // namespace varnhold::ledger
