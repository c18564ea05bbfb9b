#pragma once
// What the process keeps about the requests it answered: the Prometheus counters, the usage
// ledger, and the last rows and daily totals in memory (which the dashboard shows when the
// ledger is off). Built once at start-up and shared by every route and every answer still
// being relayed, so it outlives them all.

#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "config/config.hpp"
#include "ledger/ledger.hpp"
#include "ledger/memory.hpp"
#include "metrics/metrics.hpp"

namespace varnhold::proxy {

struct Observers {
  // Opens the ledger when `ledger.enabled` (a file that cannot be opened costs one WARN line).
  explicit Observers(const config::Config& config);
  ~Observers();
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;

  metrics::Metrics metrics;
  std::unique_ptr<ledger::Ledger> ledger;  // null when the ledger is off
  ledger::RecentRing recent;
  ledger::LiveTotals totals;
  // One thread for the dashboard's ledger queries, so that no worker thread waits on the file;
  // set with the ledger. Declared after it: joined before the ledger closes.
  std::unique_ptr<boost::asio::thread_pool> ledger_reads;
};

}  // namespace varnhold::proxy
