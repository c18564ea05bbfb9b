// The image pipeline: shrinks inline images, drops decorative ones, reads text from them for text-only
// local models, and keeps what it made by the input's digest. Decoding and OCR run on the pipeline's
// own thread pool; connection threads only look up the cache and wait.
//
// Owned by the process; shared (shared_ptr) by every request that carries images.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "image/types.hpp"

namespace varnhold::image {

class Pipeline {
 public:
  struct Counters {
    std::uint64_t processed = 0;  // images looked at, cache hits included
    std::uint64_t shrunk = 0;
    std::uint64_t bytes_saved = 0;  // input bytes minus output bytes of shrunk images
    std::uint64_t decorative = 0;
    std::uint64_t ocr = 0;  // images turned into text
    std::uint64_t unreadable = 0;
    std::uint64_t refused = 0;  // too large, not decodable or too slow
    std::uint64_t cache_hits = 0;
  };

  // Starts libvips (once per process) and the pool. Fails on settings out of range.
  static std::expected<std::shared_ptr<Pipeline>, std::string> create(Settings settings);

  ~Pipeline();  // waits for running jobs; jobs check their stop flags
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The work itself on the calling thread: for tests, benchmarks and fuzzing.
  Outcome process(const Image& image, const std::atomic<bool>* stop = nullptr);

  // The kept outcome of an image seen before (cache_hit set), at once, on the calling thread; nothing
  // when it has to be processed. Costs one digest of the bytes.
  std::optional<Outcome> cached(const Image& image);

  // A cache hit answers at once; anything else runs on the pool and resumes on the caller's executor.
  // Setting `*stop` (the client left) makes waiting or running work give up early (Unchanged, "cancelled").
  // Pass a named Image (moved): g++ 12 mis-copies a braced temporary made inside a co_await expression.
  boost::asio::awaitable<Outcome> run(Image image, std::shared_ptr<std::atomic<bool>> stop);

  Counters counters() const;
  const Settings& settings() const;

  struct Core;

 private:
  explicit Pipeline(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  boost::asio::thread_pool pool_;
};

}  // namespace varnhold::image
