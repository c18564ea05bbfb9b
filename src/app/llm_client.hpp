#pragma once
// Client for the local model server, with its own outgoing HTTP client whose
// total time-out is llm.timeout_secs. Built at start-up; the chat routes send
// through the shared client instead, so nothing is sent through this one today.

#include "upstream/http_client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>

namespace varnhold::app {

struct LlmClient {
  config::LlmConfig config;
  std::shared_ptr<upstream::Client> client;

  // Fails with Config(Validation(<client message>)) when the HTTP client cannot be built.
  static std::expected<LlmClient, Error> create(config::LlmConfig config, boost::asio::any_io_executor executor);
};

}  // namespace varnhold::app
