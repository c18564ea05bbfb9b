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
#include "auth/gate.hpp"
#include "cache/in_flight.hpp"
#include "cache/store.hpp"
#include "health/local_health.hpp"
#include "proxy/observers.hpp"
#include "proxy/stats.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

class LazyImagePipeline;

struct State {
  config::Config config;
  std::shared_ptr<upstream::Client> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  std::shared_ptr<Observers> observers;
  boost::asio::any_io_executor executor;  // runs background tasks (reachability probes)
  std::shared_ptr<health::LocalHealth> local_health;  // the local model's health and load
  std::shared_ptr<auth::Gate> gate;                    // access keys; null unless auth.mode: keys
  std::shared_ptr<LazyImagePipeline> images;           // images of local requests; null when off
  std::shared_ptr<cache::Store> cache;                 // the response cache; null unless cache.mode: exact
  std::shared_ptr<cache::InFlight> cache_in_flight;    // identical requests waiting for the first one's answer

  // Builds the shared client (total time-out server.upstream_timeout_secs) with its connection
  // pools per executor (one per worker thread, at least one, each executor's io_context run by
  // that one thread), empty counters and the observers (opening the ledger when it is on);
  // background tasks run on the first executor. A client
  // that cannot be built is a Config(Validation(...)) error.
  static std::expected<State, Error> create(config::Config config,
                                            std::span<const boost::asio::any_io_executor> executors);
};

}  // namespace varnhold::proxy
