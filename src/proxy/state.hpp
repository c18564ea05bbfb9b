#pragma once
// What every route works with: the configuration, the shared outgoing client, the
// processed-request counter, the statistics, the observers of finished requests (counters,
// ledger, recent rows) and the executor for background tasks. Copies share all but the
// configuration.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <span>

#include "config/config.hpp"
#include "error/error.hpp"
#include "health/local_health.hpp"
#include "proxy/observers.hpp"
#include "proxy/stats.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

struct State {
  config::Config config;
  std::shared_ptr<upstream::Client> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<Observers> observers;
  boost::asio::any_io_executor executor;  // runs background tasks (reachability probes)
  std::shared_ptr<health::LocalHealth> local_health;  // the local model's health and load

  // Builds the shared client (total time-out server.upstream_timeout_secs) with its connection
  // pools per executor (one per worker thread, at least one, each executor's io_context run by
  // that one thread), empty counters and the observers (opening the ledger when it is on);
  // background tasks run on the first executor. A client
  // that cannot be built is a Config(Validation(...)) error.
  static std::expected<State, Error> create(config::Config config,
                                            std::span<const boost::asio::any_io_executor> executors);
};

}  // namespace varnhold::proxy
