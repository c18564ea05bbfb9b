/*
 * Rewrites the inline images in a local plan's messages with what the image engine makes of them,
 * one image after another. prepare_images decodes each data URL and awaits LazyImagePipeline::run,
 * which answers from the engine's cache or sends a job to the pool. available() must have returned
 * true before run(), which uses the engine and the pool unchecked. One stop flag is shared by the
 * request's jobs and set when its client leaves.
 */
#include "proxy/image_step.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

#include "image/data_url.hpp"
#include "image/loader.hpp"
#include "log/log.hpp"

namespace varnhold::proxy {
namespace {

bool is_inline(const wire::ContentPart& part) {
  return part.type == wire::ContentPart::Type::ImageUrl && part.image_url.url.starts_with("data:");
}

}  // namespace

namespace {

// One image's work as it travels to the pool, held by one pointer.
struct Job {
  // Not owned: the pipeline keeps the engine and joins the pool before letting go of it.
  image::Engine* engine;
  image::Image image;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Taking the pointer by value keeps the image and the stop flag alive in the coroutine's frame
// until the work ends.
boost::asio::awaitable<image::Outcome> on_pool(std::shared_ptr<Job> job) {
  co_return job->engine->process(job->image, job->stop.get());
}

}  // namespace

LazyImagePipeline::LazyImagePipeline(image::Settings settings) : settings_(std::move(settings)) {}

LazyImagePipeline::~LazyImagePipeline() {
  // Jobs use the engine through a raw pointer, so they must end before the members are destroyed.
  // There is no pool when nothing was loaded.
  if (pool_) pool_->join();
}

bool LazyImagePipeline::available() {
  std::call_once(once_, [this] {
    auto engine = image::load_engine(settings_);
    if (!engine) {
      log::warn(log::kServer, "Image pipeline off: {}", engine.error());
      // A normal return completes the call_once, so a failed load is not tried again and later
      // calls return false.
      return;
    }
    engine_ = std::move(*engine);
    pool_ = std::make_unique<boost::asio::thread_pool>(std::max<std::uint32_t>(settings_.threads, 1));
    // Stored last, with release order: counters() does not pass through once_, and seeing true
    // here is what lets it read engine_.
    started_.store(true, std::memory_order_release);
  });
  return started_.load(std::memory_order_acquire);
}

boost::asio::awaitable<image::Outcome> LazyImagePipeline::run(image::Image image,
                                                              std::shared_ptr<std::atomic<bool>> stop) {
  if (auto hit = engine_->cached(image)) co_return std::move(*hit);
  auto job = std::make_shared<Job>(Job{engine_.get(), std::move(image), std::move(stop)});
  co_return co_await boost::asio::co_spawn(pool_->get_executor(), on_pool(std::move(job)), boost::asio::use_awaitable);
}

image::EngineCounters LazyImagePipeline::counters() const {
  if (!started_.load(std::memory_order_acquire)) return {};
  return engine_->counters();
}

bool has_inline_images(const std::vector<wire::ChatMessage>& messages) {
  for (const auto& message : messages) {
    if (message.content.is_text() || message.content.is_none()) continue;
    for (const auto& part : message.content.parts())
      if (is_inline(part)) return true;
  }
  return false;
}

boost::asio::awaitable<ImageStepResult> prepare_images(LazyImagePipeline& pipeline, const config::Config& config,
                                                       RoutePlan& plan,
                                                       const std::vector<wire::ChatMessage>& received,
                                                       std::shared_ptr<http::ClientGone> gone) {
  ImageStepResult result;
  if (!has_inline_images(plan.kept ? *plan.kept : received)) co_return result;
  // The copy is made only once an inline image is known to exist.
  if (!plan.kept) plan.kept = received;
  // A client that leaves stops the work waiting for it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  http::GoneSubscription on_gone(gone, [stop] { stop->store(true); });
  for (auto& message : *plan.kept) {
    if (message.content.is_text() || message.content.is_none()) continue;
    for (auto& part : message.content.mutable_parts()) {
      if (!is_inline(part)) continue;
      ++result.images;
      auto image = image::parse_data_url(part.image_url.url);
      if (!image) continue;  // not one the pipeline reads: sent as it is
      const auto outcome = co_await pipeline.run(std::move(*image), stop);
      // Leaves the plan partly rewritten and its log line unchanged, since nobody waits for the
      // answer.
      if (stop->load()) co_return result;
      switch (outcome.kind) {
        case image::Outcome::Kind::Shrunk:
          ++result.shrunk;
          result.bytes_saved += outcome.bytes_before - outcome.bytes_after;
          part.image_url.url = image::make_data_url(outcome.media_type, *outcome.bytes);
          break;
        case image::Outcome::Kind::Decorative:
        case image::Outcome::Kind::Text:
          part = wire::ContentPart::make_text(outcome.text);
          break;
        case image::Outcome::Kind::Unreadable:
          // The part stays as it is and the loop goes on; the caller learns of it from the flag.
          result.unreadable = true;
          break;
        case image::Outcome::Kind::Unchanged:
          break;
      }
    }
  }
  // One of three images shrunk from 900000 to 200000 bytes gives "images shrunk 1/3 (−700000
  // bytes)".
  if (result.shrunk > 0 && plan.log_line)
    *plan.log_line += fmt::format(", images shrunk {}/{} (−{} bytes)", result.shrunk, result.images, result.bytes_saved);
  (void)config;
  co_return result;
}

}  // namespace varnhold::proxy
