/*
 * Turns one image into one Outcome: a smaller copy, a short text, or the input kept with a reason.
 * Pipeline is a shell around Core, which holds the settings, seed, cache and counters.
 * Core::lookup() tries the cache, Core::compute() does the work, and Core::process() joins the
 * two, counts the result and stores it. compute() goes from cheap checks to costly ones: type,
 * header, size, decoding, then OCR or re-encoding. run() takes the same path by way of the thread
 * pool.
 */
#include "image/pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "image/cache.hpp"
#include "image/digest.hpp"
#include "image/media_type.hpp"
#include "image/ocr.hpp"
#include "image/vips_support.hpp"

namespace varnhold::image {
namespace {

// Images read by OCR are decoded at most this large: small screenshot text stays legible, memory bounded.
constexpr std::uint32_t kOcrBox = 4096;
// Both sides under this are decorative (icons, bullets, spacers).
constexpr std::uint32_t kDecorativeSide = 48;

std::string dims(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "\u00d7" + std::to_string(h); }

// Joins the settings that shape an outcome, so that the digest seed differs when one of them does.
// The defaults give
// "1024/75/111/tesseract/0.300000/40000000/2000/10000/.png/.jpg/.jpeg/.gif/.webp". A new setting
// that changes results belongs here too; `threads` and the cache size do not change them and are
// left out.
std::string fingerprint(const Settings& s) {
  std::string f = std::to_string(s.max_dimension) + '/' + std::to_string(s.jpeg_quality) + '/' +
                  std::to_string(s.strip_metadata) + std::to_string(s.drop_decorative) + std::to_string(s.vision) +
                  '/' + s.ocr_engine + '/' + std::to_string(s.ocr_fallback_threshold) + '/' +
                  std::to_string(s.max_pixels) + '/' + std::to_string(s.decode_timeout_ms) + '/' +
                  std::to_string(s.ocr_timeout_ms);
  for (const auto& e : s.allowed_extensions) f += '/' + e;
  return f;
}

}  // namespace

// Held by shared_ptr, so a job on the pool keeps the settings, cache and counters alive by itself.
struct Pipeline::Core {
  Settings settings;
  std::vector<std::string> loaders;
  std::uint64_t seed = 0;
  std::optional<ResultCache> cache;

  struct {
    std::atomic<std::uint64_t> processed{0}, shrunk{0}, bytes_saved{0}, decorative{0}, ocr{0}, unreadable{0},
        refused{0}, cache_hits{0};
  } count;

  std::optional<Outcome> lookup(const Image& image, std::optional<Digest>& key);
  Outcome process(const Image& image, const std::atomic<bool>* stop, std::optional<Digest> key);
  Outcome compute(const Image& image, const std::atomic<bool>* stop);
  void tally(const Outcome& outcome);
};

// Leaves `key` empty when there is no cache or the type is not allowed, which also tells process()
// not to store the result. On a miss the key stays with the caller, so the bytes need not be
// hashed again.
std::optional<Outcome> Pipeline::Core::lookup(const Image& image, std::optional<Digest>& key) {
  if (!cache || !type_allowed(image.media_type, settings.allowed_extensions)) return std::nullopt;
  // The media type is mixed into the seed because the outcome depends on it: the same bytes under
  // another type get another key.
  if (!key) key = digest_of(image.bytes, seed ^ digest_seed(image.media_type));
  auto hit = cache->find(*key);
  if (!hit) return std::nullopt;
  hit->cache_hit = true;
  // A hit adds to `processed` and `cache_hits` only; tally() counts an outcome when it is
  // computed, not when it is repeated.
  count.processed.fetch_add(1, std::memory_order_relaxed);
  count.cache_hits.fetch_add(1, std::memory_order_relaxed);
  return hit;
}

Outcome Pipeline::Core::process(const Image& image, const std::atomic<bool>* stop, std::optional<Digest> key) {
  // For a job from run() this is a second look: an equal image may have been finished while this
  // one waited for a thread.
  if (auto hit = lookup(image, key)) return std::move(*hit);
  Outcome outcome = compute(image, stop);
  count.processed.fetch_add(1, std::memory_order_relaxed);
  tally(outcome);
  // A cancelled run says nothing about the image, so keeping it would answer later requests
  // wrongly. A key is present only if lookup() found a cache, so `cache` holds a value here.
  if (key && outcome.reason != "cancelled") cache->put(*key, outcome);
  return outcome;
}

void Pipeline::Core::tally(const Outcome& o) {
  using Kind = Outcome::Kind;
  // Counted beside the kind: a refused image also adds to `unreadable` when there is no vision
  // model.
  if (o.reason.starts_with("refused:")) count.refused.fetch_add(1, std::memory_order_relaxed);
  switch (o.kind) {
    case Kind::Shrunk:
      count.shrunk.fetch_add(1, std::memory_order_relaxed);
      // Cannot wrap below zero: compute() returns Shrunk only when the new bytes are fewer than
      // the old.
      count.bytes_saved.fetch_add(o.bytes_before - o.bytes_after, std::memory_order_relaxed);
      break;
    case Kind::Decorative: count.decorative.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::Text: count.ocr.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::Unreadable: count.unreadable.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::Unchanged: break;
  }
}

Outcome Pipeline::Core::compute(const Image& image, const std::atomic<bool>* stop) {
  using Kind = Outcome::Kind;
  Outcome out;
  out.media_type = image.media_type;
  // Both start at the input size, so an image that is kept reports no saving.
  out.bytes_before = out.bytes_after = image.bytes.size();
  // The image stays as it is: for a vision model it passes unchanged, for a text-only one it cannot be read.
  const auto keep = [&](std::string reason) {
    out.kind = settings.vision ? Kind::Unchanged : Kind::Unreadable;
    out.reason = std::move(reason);
    return out;
  };
  const auto decorative = [&] {
    out.kind = Kind::Decorative;
    out.text = "[image omitted: " + dims(out.source_width, out.source_height) + " decorative]";
    out.bytes_after = 0;
    return out;
  };

  if (!type_allowed(image.media_type, settings.allowed_extensions)) return keep("type not allowed");
  if (stop && stop->load()) return keep("cancelled");

  // Reads the size from the header before any pixels are decoded, so an oversized image is turned
  // away cheaply.
  const auto header = vips::read_header(image.bytes, loaders);
  if (!header) return keep("refused: " + header.error());
  out.source_width = out.width = header->width;
  out.source_height = out.height = header->height;
  // Multiplied in 64 bits, since two 32-bit sides can overflow 32. With the default limit
  // 8000×5000 is exactly 40,000,000 and passes; 8000×5001 is refused.
  if (static_cast<std::uint64_t>(header->width) * header->height > settings.max_pixels)
    return keep("refused: " + dims(header->width, header->height) + " is over " +
                std::to_string(settings.max_pixels / 1'000'000) + " megapixels");
  // Both sides must be small: 47×47 is dropped, while a 47×48 image goes on.
  if (settings.drop_decorative && header->width < kDecorativeSide && header->height < kDecorativeSide)
    return decorative();

  const vips::Limits limits{.timeout = std::chrono::milliseconds(settings.decode_timeout_ms), .stop = stop};
  // A vision model gets colour within `max_dimension`; OCR gets grey within the larger box,
  // because read_text() expects one byte per pixel.
  auto decoded = vips::decode_fitted(image.bytes, settings.vision ? settings.max_dimension : kOcrBox,
                                     !settings.vision, limits);
  if (!decoded) {
    if (decoded.error().failure == vips::Failure::Cancelled) return keep("cancelled");
    return keep("refused: " + decoded.error().reason);
  }
  VipsImage* pixels = decoded->get();
  // Needs decoded pixels, so it comes after the size test. Transparency is already flattened on
  // white: a fully transparent image counts as one colour.
  if (settings.drop_decorative && vips::single_colour(pixels)) return decorative();

  if (!settings.vision) {
    const auto text = read_text(static_cast<const std::uint8_t*>(vips_image_get_data(pixels)),
                                vips_image_get_width(pixels), vips_image_get_height(pixels),
                                static_cast<int>(VIPS_IMAGE_SIZEOF_LINE(pixels)),
                                std::chrono::milliseconds(settings.ocr_timeout_ms), stop);
    if (!text) return keep(text.error());
    // Empty text is turned down even with a threshold of 0. At the default 0.3, a confidence of
    // 0.25 is reported as 25% and the image is kept as unreadable.
    if (text->text.empty() || text->confidence < settings.ocr_fallback_threshold)
      return keep("OCR confidence " + std::to_string(static_cast<int>(text->confidence * 100)) +
                  "% is below the threshold");
    out.kind = Kind::Text;
    out.text = "[text in image " + dims(out.source_width, out.source_height) + "]\n" + text->text;
    out.bytes_after = 0;
    return out;
  }

  auto best = vips::encode_jpeg(pixels, settings.jpeg_quality, settings.strip_metadata);
  std::string media_type = "image/jpeg";
  // Screenshots and drawings often compress better losslessly; photos never do.
  if (header->loader != "VipsForeignLoadJpegBuffer") {
    auto png = vips::encode_png(pixels, settings.strip_metadata);
    // PNG wins only when strictly smaller, or when the JPEG encoder failed; on a tie JPEG stays.
    if (png && (!best || png->size() < best->size())) {
      best = std::move(png);
      media_type = "image/png";
    }
  }
  if (!best) return keep("refused: " + best.error());
  // Equal size counts as no gain: the original then goes on with its full resolution.
  if (best->size() >= image.bytes.size()) return keep("re-encoded image is not smaller");
  out.kind = Kind::Shrunk;
  out.media_type = std::move(media_type);
  // Taken from the pixels, not the header: the thumbnail step may have scaled the image or turned
  // it upright.
  out.width = static_cast<std::uint32_t>(vips_image_get_width(pixels));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(pixels));
  out.bytes_after = best->size();
  // Moves the bytes out of `best`, so its size has to be read before this.
  out.bytes = std::make_shared<const std::string>(std::move(*best));
  return out;
}

std::expected<std::shared_ptr<Pipeline>, std::string> Pipeline::create(Settings settings) {
  if (settings.max_dimension == 0) return std::unexpected(std::string("image_pipeline.max_dimension must be positive"));
  if (settings.jpeg_quality < 1 || settings.jpeg_quality > 100)
    return std::unexpected(std::string("image_pipeline.jpeg_quality must be 1 to 100"));
  // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
  if (!(settings.ocr_fallback_threshold >= 0.0f && settings.ocr_fallback_threshold <= 1.0f))
    return std::unexpected(std::string("image_pipeline.ocr_fallback_threshold must be 0 to 1"));
  if (settings.ocr_engine != "tesseract")
    return std::unexpected("image_pipeline.ocr_engine \"" + settings.ocr_engine + "\" is not supported (tesseract)");
  if (settings.threads == 0) return std::unexpected(std::string("image_pipeline.threads must be at least 1"));
  if (auto started = vips::start(); !started) return std::unexpected(started.error());

  auto core = std::make_shared<Core>();
  core->loaders = loaders_for(settings.allowed_extensions);
  // The fingerprint is taken before `settings` is moved into the core below.
  core->seed = digest_seed(fingerprint(settings));
  // The cache takes its size in bytes: 64 becomes 67,108,864. With caching off or a size of 0 it
  // stays empty, and lookup() always misses.
  if (settings.cache && settings.cache_mb > 0) core->cache.emplace(settings.cache_mb * 1024 * 1024);
  core->settings = std::move(settings);
  return std::shared_ptr<Pipeline>(new Pipeline(std::move(core)));
}

// Reads the thread count through `core_`, as `core` has been moved from; this relies on `core_`
// being declared before `pool_`.
Pipeline::Pipeline(std::shared_ptr<Core> core) : core_(std::move(core)), pool_(core_->settings.threads) {}

Pipeline::~Pipeline() { pool_.join(); }

Outcome Pipeline::process(const Image& image, const std::atomic<bool>* stop) {
  return core_->process(image, stop, std::nullopt);
}

std::optional<Outcome> Pipeline::cached(const Image& image) {
  // The key is dropped after the call, so a later process() of the same image hashes it again.
  std::optional<Digest> key;
  return core_->lookup(image, key);
}

namespace {

// One image's work as it travels to the pool, held by one pointer (the coroutine frame keeps no
// class-type parameters of its own).
struct Job {
  std::shared_ptr<Pipeline::Core> core;
  Image image;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<Digest> key;
};

// Runs on a pool thread. The job in this frame keeps the image, the stop flag and the core alive
// until the result is returned.
boost::asio::awaitable<Outcome> on_pool(std::shared_ptr<Job> job) {
  co_return job->core->process(job->image, job->stop.get(), job->key);
}

}  // namespace

boost::asio::awaitable<Outcome> Pipeline::run(Image image, std::shared_ptr<std::atomic<bool>> stop) {
  auto job = std::make_shared<Job>(Job{core_, std::move(image), std::move(stop), std::nullopt});
  // Looked up on the caller's thread, so a hit does not wait behind images being decoded. On a
  // miss the key travels on in the job.
  if (auto hit = core_->lookup(job->image, job->key)) co_return std::move(*hit);
  // A type the pipeline leaves alone needs no decoding: answered here, not queued behind other images.
  if (!type_allowed(job->image.media_type, core_->settings.allowed_extensions))
    co_return core_->process(job->image, nullptr, std::nullopt);
  co_return co_await boost::asio::co_spawn(pool_.get_executor(), on_pool(std::move(job)), boost::asio::use_awaitable);
}

Pipeline::Counters Pipeline::counters() const {
  const auto& c = core_->count;
  // Each counter is read by itself, so while images are being processed the values may not belong
  // to one moment.
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return Counters{.processed = get(c.processed),
                  .shrunk = get(c.shrunk),
                  .bytes_saved = get(c.bytes_saved),
                  .decorative = get(c.decorative),
                  .ocr = get(c.ocr),
                  .unreadable = get(c.unreadable),
                  .refused = get(c.refused),
                  .cache_hits = get(c.cache_hits)};
}

const Settings& Pipeline::settings() const { return core_->settings; }

const char* kind_name(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::Unchanged: return "unchanged";
    case Outcome::Kind::Shrunk: return "shrunk";
    case Outcome::Kind::Decorative: return "decorative";
    case Outcome::Kind::Text: return "text";
    case Outcome::Kind::Unreadable: return "unreadable";
  }
  return "unknown";
}

}  // namespace varnhold::image
