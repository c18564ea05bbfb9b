// libvarnhold_image.so: the image pipeline behind image::Engine, loaded by the proxy at its first
// image (see engine.hpp).

#include <memory>

#include "image/engine.hpp"
#include "image/pipeline.hpp"

namespace varnhold::image {
namespace {

// Passes Engine calls on to a Pipeline, through its synchronous process() and not run(), so the
// work happens on the caller's thread.
class PipelineEngine final : public Engine {
 public:
  explicit PipelineEngine(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  std::optional<Outcome> cached(const Image& image) override { return pipeline_->cached(image); }
  Outcome process(const Image& image, const std::atomic<bool>* stop) override { return pipeline_->process(image, stop); }
  EngineCounters counters() const override {
    const auto c = pipeline_->counters();
    // Filled by position: the order here must follow the fields of EngineCounters.
    return EngineCounters{c.processed, c.shrunk, c.bytes_saved, c.decorative, c.ocr, c.unreadable, c.refused,
                          c.cache_hits};
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace
}  // namespace varnhold::image

// C linkage keeps the name unmangled, so dlsym can find it; it must stay equal to
// kCreateEngineSymbol. The caller owns the engine returned.
extern "C" __attribute__((visibility("default"))) varnhold::image::Engine* varnhold_image_create_engine(
    const varnhold::image::Settings* settings, std::string* error) {
  // Standard exceptions become null and a message, the same form as rejected settings.
  try {
    auto made = varnhold::image::Pipeline::create(*settings);
    if (!made) {
      *error = made.error();
      return nullptr;
    }
    return new varnhold::image::PipelineEngine(std::move(*made));
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
