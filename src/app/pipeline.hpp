#pragma once
// The processing pipeline owned by the application state: the configuration, the
// intent classifier holder with its local model client, and copies of the image,
// tool and text-compression settings. Construction is its only behaviour today.

#include "config/config.hpp"
#include "error/error.hpp"
#include "app/llm_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>

namespace varnhold::app {

struct IntentClassifier {
  app::LlmClient llm;
  config::RoutingConfig routing;
};

struct Pipeline {
  config::Config config;
  IntentClassifier classifier;
  config::ImagePipelineConfig image_pipeline;
  config::ToolExecutionConfig tool_execution;
  config::TextCompressionConfig text_compression;

  // Builds the local model client first; its error is returned unchanged.
  static std::expected<Pipeline, Error> create(config::Config config, boost::asio::any_io_executor executor);
};

}  // namespace varnhold::app
