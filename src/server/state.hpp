#pragma once
// The application state every handler receives: configuration, pipeline, the shared
// outgoing client, the processed-request counter and the statistics. Copies share
// the client, the counter and the statistics; the configuration and the pipeline
// are each copy's own.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <span>

#include "client/http_client.hpp"
#include "config/config.hpp"
#include "pipeline/pipeline.hpp"
#include "server/stats.hpp"

namespace varnhold::server {

struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  boost::asio::any_io_executor executor;  // runs background tasks (reachability probes)

  // Builds the pipeline, the shared client (total time-out server.upstream_timeout_secs) and
  // empty counters. A client that cannot be built is a Config(Validation(...)) error.
  static std::expected<AppState, Error> create(config::Config config, boost::asio::any_io_executor executor);
  // The same with the shared client running its connection pools per executor (one per
  // worker thread, at least one, each executor's io_context run by that one thread);
  // background tasks run on the first.
  static std::expected<AppState, Error> create(config::Config config,
                                               std::span<const boost::asio::any_io_executor> executors);

  // The copy handed to the routes: configuration copied, pipeline rebuilt, the rest shared.
  // Stops the process with "Failed to clone pipeline" if the pipeline cannot be rebuilt.
  AppState clone() const;
};

}  // namespace varnhold::server
