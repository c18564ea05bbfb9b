/*
 * Keeps the newest rows in a circle of fixed size and adds each row into totals per day, each
 * class behind its own mutex.
 */
#include "ledger/memory.hpp"

#include <algorithm>

namespace varnhold::ledger {

void RecentRing::push(Row row) {
  std::lock_guard lk(m_);
  if (rows_.size() < kCapacity)
    rows_.push_back(std::move(row));
  else
    rows_[next_] = std::move(row);
  // Until the circle is full next_ equals the row count modulo kCapacity; afterwards it marks the
  // oldest row, the one to overwrite.
  next_ = (next_ + 1) % kCapacity;
}

std::vector<Row> RecentRing::recent(std::size_t limit) const {
  std::lock_guard lk(m_);
  const std::size_t n = std::min(limit, rows_.size());
  std::vector<Row> out;
  out.reserve(n);
  // The newest row sits just before next_.
  for (std::size_t i = 1; i <= n; ++i) out.push_back(rows_[(next_ + kCapacity - i) % kCapacity]);
  return out;
}

LiveTotals::LiveTotals(std::int64_t started_ms) : started_ms_(started_ms) {}

void LiveTotals::add(const Row& row) {
  std::lock_guard lk(m_);
  totals_.add(row);
  const std::int64_t day = day_of(row.time_ms);
  if (day > last_day_) {
    last_day_ = day;
    // Runs only when a later day first appears: day 1000 keeps days 635 to 1000.
    totals_.drop_before(day - kKeptDays + 1);
  }
}

Summary LiveTotals::summary(int days, std::int64_t now) const {
  const auto [first, last] = window(days, now);
  std::lock_guard lk(m_);
  return totals_.summary(first, last);
}

}  // namespace varnhold::ledger
