/*
 * Builds the application state and makes copies of it. Both create overloads construct the client
 * first and hand the result, success or failure, to assemble, which builds the pipeline and
 * decides which error the caller sees. A clone gets a pipeline rebuilt from the stored
 * configuration and executor, while its client, counter and statistics are the same objects as the
 * source's.
 */
#include "server/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace varnhold::server {

namespace {

// Seconds beyond any sensible limit are clamped so the millisecond count cannot overflow.
client::Options shared_client_options(const config::Config& config) {
  // The cap is 4,294,967,296 seconds, roughly 136 years, or about 4.3e12 milliseconds, far inside
  // 64 bits. A setting of 30 passes through as 30.
  return client::shared_options(
      std::chrono::seconds(std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1ULL << 32)));
}

std::expected<AppState, Error> assemble(config::Config config, const boost::asio::any_io_executor& executor,
                                        std::expected<std::shared_ptr<client::Client>, std::string> client) {
  auto pipeline = pipeline::Pipeline::create(config, executor);
  // When both the pipeline and the client failed, the pipeline's error is the one returned.
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  if (!client) return std::unexpected(Error::config(config::ConfigError::validation(client.error())));
  return AppState{std::move(config),
                  std::move(*pipeline),
                  std::move(*client),
                  std::make_shared<RequestCounter>(),
                  std::make_shared<SharedStats>(),
                  executor};
}

}  // namespace

std::expected<AppState, Error> AppState::create(config::Config config,
                                                boost::asio::any_io_executor executor) {
  // Any number of threads may run this executor's io_context: the client keeps a strand.
  auto client = client::Client::create(executor, shared_client_options(config));
  // The configuration is given away only here, after the client options have been read from it.
  return assemble(std::move(config), executor, std::move(client));
}

std::expected<AppState, Error> AppState::create(config::Config config,
                                                std::span<const boost::asio::any_io_executor> executors) {
  auto client = client::Client::create(executors, shared_client_options(config));
  return assemble(std::move(config), executors.front(), std::move(client));
}

AppState AppState::clone() const {
  auto pipeline_copy = pipeline::Pipeline::create(config, executor);
  if (!pipeline_copy) {
    log::flush();  // the lines before it are not lost with the process
    std::fputs("Failed to clone pipeline\n", stderr);
    std::abort();
  }
  return AppState{config, std::move(*pipeline_copy), client, requests_processed, stats, executor};
}

}  // namespace varnhold::server
