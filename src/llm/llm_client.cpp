#include "llm/llm_client.hpp"

#include <chrono>

namespace varnhold::llm {

std::expected<LlmClient, Error> LlmClient::create(config::LlmConfig config, boost::asio::any_io_executor executor) {
  client::Options options;  // the HTTP client's defaults, apart from the total time-out
  options.total_timeout = std::chrono::seconds(config.timeout_secs);
  auto built = client::Client::create(std::move(executor), options);
  if (!built) return std::unexpected(Error::config(config::ConfigError::validation(built.error())));
  return LlmClient{std::move(config), std::move(*built)};
}

}  // namespace varnhold::llm
