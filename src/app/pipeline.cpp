/*
 * Assembles a Pipeline from the configuration, or passes on the model client's error when that
 * client cannot be made.
 */
#include "app/pipeline.hpp"

namespace varnhold::app {

std::expected<Pipeline, Error> Pipeline::create(config::Config config, boost::asio::any_io_executor executor) {
  auto llm = app::LlmClient::create(config.llm, std::move(executor));
  if (!llm) return std::unexpected(std::move(llm.error()));
  IntentClassifier classifier{std::move(*llm), config.routing};
  // Copied first because config is moved from in the first initialiser, and braced initialisers
  // run left to right.
  auto image_pipeline = config.image_pipeline;
  auto tool_execution = config.tool_execution;
  auto text_compression = config.text_compression;
  return Pipeline{std::move(config), std::move(classifier), std::move(image_pipeline), std::move(tool_execution),
                  std::move(text_compression)};
}

}  // namespace varnhold::app
