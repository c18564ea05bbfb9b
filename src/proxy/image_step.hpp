#pragma once
// The image step of a local plan: inline images of the messages the local model will read are
// shrunk, dropped when decorative, or read as text for a text-only model, on the image pipeline's
// own threads. Remote requests never come here. A plan whose images the local model cannot take
// (a text-only model and no text to read) is turned into the "nothing fits" decision.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "http/message.hpp"
#include <boost/asio/thread_pool.hpp>

#include "image/engine.hpp"
#include "proxy/plan.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

// The image pipeline, loaded by the first request that has images for it (image/engine.hpp): until
// then libvips and the pipeline's threads cost nothing. Shared by every worker thread; the work runs
// on threads of its own and resumes the waiting request on its executor.
class LazyImagePipeline {
 public:
  explicit LazyImagePipeline(image::Settings settings);
  ~LazyImagePipeline();  // waits for the running jobs, which check their stop flags

  // True once the engine is loaded; the first call loads it (said once at WARN when it cannot).
  bool available();
  // One image: a cached one at once, anything else on the pipeline's threads.
  boost::asio::awaitable<image::Outcome> run(image::Image image, std::shared_ptr<std::atomic<bool>> stop);
  // Zeros before the first image.
  image::EngineCounters counters() const;

 private:
  image::Settings settings_;
  std::once_flag once_;
  std::unique_ptr<image::Engine> engine_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::atomic<bool> started_{false};
};

struct ImageStepResult {
  std::size_t images = 0;  // inline images looked at
  std::size_t shrunk = 0;
  std::uint64_t bytes_saved = 0;
  bool unreadable = false;  // a text-only local model cannot take one of them
};

// Works on `plan.kept`, or, for a plan that sends the messages as received, on a copy of `received`
// put into `plan.kept` (the received messages stay as they came for any remote leg). Appends
// ", images shrunk K/N (−B bytes)" to the routing line when it shrank any.
boost::asio::awaitable<ImageStepResult> prepare_images(LazyImagePipeline& pipeline, const config::Config& config,
                                                       RoutePlan& plan,
                                                       const std::vector<wire::ChatMessage>& received,
                                                       std::shared_ptr<http::ClientGone> gone);

// True when some message has an inline (data:) image part: the step has work only then.
bool has_inline_images(const std::vector<wire::ChatMessage>& messages);

}  // namespace varnhold::proxy
