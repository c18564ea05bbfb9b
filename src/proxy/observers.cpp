/*
 * Opens the usage ledger as configured, starts a single reader thread only when that ledger is
 * usable, and waits for the reader's queued work at shutdown, before any member is destroyed.
 */
#include "proxy/observers.hpp"

namespace varnhold::proxy {

namespace {

std::unique_ptr<ledger::Ledger> open_ledger(const config::LedgerConfig& config) {
  // Retention is capped at 1048576 days so that the cast to int stays positive; 4294967295 would
  // otherwise become -1.
  return ledger::Ledger::open({.enabled = config.enabled,
                               .path = config.path.value_or(std::string()),
                               .retention_days = static_cast<int>(std::min<std::uint32_t>(config.retention_days, 1U << 20))});
}

}  // namespace

Observers::Observers(const config::Config& config) : metrics(config), ledger(open_ledger(config.ledger)) {
  if (ledger && ledger->usable()) ledger_reads = std::make_unique<boost::asio::thread_pool>(1);
}

Observers::~Observers() {
  if (ledger_reads) ledger_reads->join();
}

}  // namespace varnhold::proxy
