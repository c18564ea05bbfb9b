#include "proxy/state.hpp"

#include <algorithm>
#include <chrono>

namespace varnhold::proxy {

std::expected<State, Error> State::create(config::Config config,
                                          std::span<const boost::asio::any_io_executor> executors) {
  // Seconds beyond any sensible limit are clamped so the millisecond count cannot overflow.
  const auto timeout = std::chrono::seconds(std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1ULL << 32));
  auto client = upstream::Client::create(executors, upstream::shared_options(timeout));
  if (!client) return std::unexpected(Error::config(config::ConfigError::validation(client.error())));
  auto observers = std::make_shared<Observers>(config);
  const auto& llm = config.llm;
  health::Settings health{llm.unhealthy_after, std::chrono::seconds(std::min<std::uint64_t>(llm.health_interval_secs, 1ULL << 32)),
                          llm.max_concurrent,
                          std::chrono::seconds(std::min<std::uint64_t>(llm.queue_timeout_secs, 1ULL << 32)),
                          health::health_url_for(llm.endpoint)};
  auto local_health = health::LocalHealth::create(std::move(health), *client, executors.front());
  return State{std::move(config), std::move(*client), std::make_shared<RequestCounter>(),
               std::make_shared<SharedStats>(), std::move(observers), executors.front(), std::move(local_health)};
}

}  // namespace varnhold::proxy
