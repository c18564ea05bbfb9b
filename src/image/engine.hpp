// The image pipeline as the proxy sees it: one synchronous call per image, behind an interface
// whose implementation lives in a module of its own (libvarnhold_image.so). libvips and Tesseract
// load with that module, at the first image, not with the proxy: an idle proxy stays small and
// starts in milliseconds. No asio and no library types cross the boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "image/types.hpp"

namespace varnhold::image {

struct EngineCounters {
  std::uint64_t processed = 0;  // images looked at, cache hits included
  std::uint64_t shrunk = 0;
  std::uint64_t bytes_saved = 0;
  std::uint64_t decorative = 0;
  std::uint64_t ocr = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t refused = 0;
  std::uint64_t cache_hits = 0;
};

// Thread-safe: any number of threads may call process() at once.
class Engine {
 public:
  virtual ~Engine() = default;
  // The outcome of a cached image, at once; nothing when it has to be processed.
  virtual std::optional<Outcome> cached(const Image& image) = 0;
  // Decodes and processes one image (or answers from the cache); `stop` set gives up early.
  virtual Outcome process(const Image& image, const std::atomic<bool>* stop) = 0;
  virtual EngineCounters counters() const = 0;
};

// The module's one entry point: a new engine for `settings`, or null with `*error` saying why.
using CreateEngine = Engine* (*)(const Settings* settings, std::string* error);
inline constexpr const char* kCreateEngineSymbol = "varnhold_image_create_engine";
inline constexpr const char* kModuleName = "libvarnhold_image.so";

}  // namespace varnhold::image
