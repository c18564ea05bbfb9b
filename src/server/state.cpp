#include "server/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace varnhold::server {

AppState AppState::clone() const {
  auto pipeline_copy = pipeline::Pipeline::create(config, executor);
  if (!pipeline_copy) {
    std::fputs("Failed to clone pipeline\n", stderr);
    std::abort();
  }
  return AppState{config, std::move(*pipeline_copy), client, requests_processed, stats, executor};
}

}  // namespace varnhold::server
