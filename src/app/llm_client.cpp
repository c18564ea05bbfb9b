#include "app/llm_client.hpp"

#include <chrono>

namespace varnhold::app {

std::expected<LlmClient, Error> LlmClient::create(config::LlmConfig config, boost::asio::any_io_executor executor) {
  upstream::Options options;  // the HTTP client's defaults, apart from the total time-out
  options.total_timeout = std::chrono::seconds(config.timeout_secs);
  auto built = upstream::Client::create(std::move(executor), options);
  if (!built) return std::unexpected(Error::config(config::ConfigError::validation(built.error())));
  return LlmClient{std::move(config), std::move(*built)};
}

}  // namespace varnhold::app
