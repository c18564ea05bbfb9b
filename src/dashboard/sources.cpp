/*
 * Serves the dashboard's figures through one interface, from the ledger or from memory.
 * choose_source picks the backing, and the source it returns holds references, so the ledger, ring
 * and totals must outlive it.
 */
#include "dashboard/dashboard.hpp"

namespace varnhold::dashboard {

ledger::Summary LedgerSource::summary(int days, std::int64_t now_ms) const {
  return ledger_.summary(days, now_ms);
}
std::vector<ledger::Row> LedgerSource::recent(int limit) const {
  return ledger_.recent(limit);
}
std::uint64_t LedgerSource::dropped_rows() const {
  return ledger_.dropped_rows();
}

ledger::Summary MemorySource::summary(int days, std::int64_t now_ms) const {
  return totals_.summary(days, now_ms);
}
std::vector<ledger::Row> MemorySource::recent(int limit) const {
  // A negative limit cast to size_t would become huge, so -1 asks for 0 rows.
  return ring_.recent(limit > 0 ? static_cast<std::size_t>(limit) : 0);
}

std::unique_ptr<Source> choose_source(const ledger::Ledger* ledger, const ledger::RecentRing& ring,
                                      const ledger::LiveTotals& totals) {
  if (ledger == nullptr) return std::make_unique<MemorySource>(ring, totals);
  if (ledger->usable()) return std::make_unique<LedgerSource>(*ledger);
  // An unusable ledger can still report its dropped rows.
  return std::make_unique<MemorySource>(ring, totals, History::unavailable, ledger->dropped_rows());
}

}  // namespace varnhold::dashboard
