/*
 * Builds the state the routes share from the configuration. The upstream client comes first
 * because the health tracker is built on it; the optional parts follow and stay null when switched
 * off. Only a client or key gate that cannot be set up makes the call fail.
 */
#include "proxy/state.hpp"

#include "proxy/image_step.hpp"

#include <algorithm>
#include <chrono>

#include "log/log.hpp"

namespace varnhold::proxy {

// `executors` must not be empty: its first element is taken unconditionally.
std::expected<State, Error> State::create(config::Config config,
                                          std::span<const boost::asio::any_io_executor> executors) {
  // Seconds beyond any sensible limit are clamped so the millisecond count cannot overflow.
  const auto timeout = std::chrono::seconds(std::min<std::uint64_t>(config.server.upstream_timeout_secs, 1ULL << 32));
  // The clamp of 2^32 seconds is about 4.3e12 ms, well within 64 bits.
  auto client = upstream::Client::create(executors, upstream::shared_options(timeout));
  if (!client) return std::unexpected(Error::config(config::ConfigError::validation(client.error())));
  auto observers = std::make_shared<Observers>(config);
  const auto& llm = config.llm;
  health::Settings health{llm.unhealthy_after, std::chrono::seconds(std::min<std::uint64_t>(llm.health_interval_secs, 1ULL << 32)),
                          llm.max_concurrent,
                          std::chrono::seconds(std::min<std::uint64_t>(llm.queue_timeout_secs, 1ULL << 32)),
                          health::health_url_for(llm.endpoint)};
  // Shares the client, so this has to run before the client is moved into the result.
  auto local_health = health::LocalHealth::create(std::move(health), *client, executors.front());
  std::shared_ptr<auth::Gate> gate;
  // Any other mode leaves the gate null, while a gate that fails to open stops the whole creation.
  if (config.auth.mode == "keys") {
    auto opened = auth::Gate::open(config.auth);
    if (!opened) return std::unexpected(Error::config(config::ConfigError::validation("auth: " + opened.error())));
    gate = std::move(*opened);
  }
  std::shared_ptr<LazyImagePipeline> images;
  if (config.image_pipeline.enabled) {
    const auto& c = config.image_pipeline;
    image::Settings settings;
    settings.max_dimension = c.max_dimension;
    settings.jpeg_quality = c.jpeg_quality;
    settings.strip_metadata = c.strip_metadata;
    settings.drop_decorative = c.drop_decorative;
    // Vision and the cache switch below come from other configuration sections than the rest.
    settings.vision = config.llm.vision;
    settings.ocr_engine = c.ocr_engine;
    settings.ocr_fallback_threshold = c.ocr_fallback_threshold;
    settings.allowed_extensions = c.allowed_extensions;
    settings.cache = config.cache.image_hash_cache;
    settings.cache_mb = c.cache_mb;
    settings.threads = c.threads;
    images = std::make_shared<LazyImagePipeline>(std::move(settings));
  }
  auto cache = cache::Store::open(config.cache);
  // Exists exactly when the cache does.
  auto cache_in_flight = cache ? std::make_shared<cache::InFlight>() : nullptr;
  // The values follow the member order of State. The configuration is moved out first, so no later
  // value may read it or the references into it.
  return State{std::move(config),         std::move(*client),  std::make_shared<RequestCounter>(),
               std::make_shared<SharedStats>(), std::move(observers), executors.front(),
               std::move(local_health), std::move(gate), std::move(images), std::move(cache),
               std::move(cache_in_flight)};
}

}  // namespace varnhold::proxy
