// Fuzz target for the YAML configuration reader: any text either is refused with an error
// that renders, or reads into a record whose validation and upstream selection run.
//
// fuzz-sources: src/config/*.cpp src/log/*.cpp src/observe/cidr.cpp src/base/utf8.cpp
// fuzz-libs: -lyaml -lfmt -licuuc -lpthread
// fuzz-corpus: fuzz/corpus/config_loader

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace config = varnhold::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = config::Config::from_yaml(text);
  if (!loaded) {
    // Every error renders both ways without trouble.
    if (loaded.error().message().empty() || loaded.error().diagnostic().empty()) std::abort();
    return 0;
  }
  (void)config::validate(*loaded);
  for (const auto& upstream : loaded->upstreams)
    for (const auto& model : upstream.models) (void)loaded->resolve_upstream(model);
  (void)loaded->resolve_upstream("");
  return 0;
}
