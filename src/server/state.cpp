#include "server/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace varnhold::server {

std::expected<AppState, Error> AppState::create(config::Config config,
                                                boost::asio::any_io_executor executor) {
  return create(std::move(config), std::span<const boost::asio::any_io_executor>(&executor, 1));
}

std::expected<AppState, Error> AppState::create(config::Config config,
                                                std::span<const boost::asio::any_io_executor> executors) {
  const auto& executor = executors.front();
  auto pipeline = pipeline::Pipeline::create(config, executor);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  // Seconds beyond any sensible limit are clamped so the millisecond count cannot overflow.
  const auto timeout =
      std::chrono::seconds(std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1ULL << 32));
  auto client = client::Client::create(executors, client::shared_options(timeout));
  if (!client) return std::unexpected(Error::config(config::ConfigError::validation(client.error())));
  return AppState{std::move(config),
                  std::move(*pipeline),
                  std::move(*client),
                  std::make_shared<RequestCounter>(),
                  std::make_shared<SharedStats>(),
                  executor};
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
