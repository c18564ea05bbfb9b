/*
 * Wraps libvips for the pipeline: start-up, header check, decoding to fit a box, a one-colour test
 * and encoding. start() must succeed before the rest is used. read_header() picks the loader from
 * the bytes and checks it against the allowed ones, so it belongs before decode_fitted(). That
 * builds a chain of lazy steps, then runs it into memory under a deadline and stop flag; the
 * result is what single_colour() and the encoders work on. Failures clear the libvips error buffer
 * and come back as short messages.
 */
#include "image/vips_support.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace varnhold::image::vips {
namespace {

// The last libvips error, cleared; never shown to clients (it may quote file contents), only used to
// tell decode failures apart in tests and logs of our own.
void clear_error() { vips_error_clear(); }

// libvips reports damaged input as GLib warnings on stderr; the outcome's reason says it instead.
void drop_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Shared by decode_fitted() and its progress callback; the two flags say afterwards why a decode
// was ended.
struct Watch {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool timed_out = false;
  bool cancelled = false;
};

// Called as strips are computed. Most calls return without doing anything; once the flag is set or
// the deadline has passed, the kill mark makes the running evaluation fail. A stop takes
// precedence over a timeout.
void on_eval(VipsImage* image, VipsProgress*, void* data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->stop && watch->stop->load(std::memory_order_relaxed)) {
    watch->cancelled = true;
  } else if (std::chrono::steady_clock::now() > watch->deadline) {
    watch->timed_out = true;
  } else {
    return;
  }
  vips_image_set_kill(image, TRUE);
}

// Takes over the caller's reference; the ImagePtr releases it.
ImagePtr take(VipsImage* image) { return ImagePtr(image); }

}  // namespace

std::expected<void, std::string> start() {
  static std::once_flag once;
  // Outlives the one attempt, so that each later call reports the same failure.
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("varnhold") != 0) {
      failure = "libvips did not start";
      clear_error();
      return;
    }
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_warning, nullptr);
    // One libvips worker per image leaves the degree of parallelism to the pipeline's own thread
    // count.
    vips_concurrency_set(1);
    // With no entries and no bytes allowed, the operation cache holds no images after their
    // request; finished outcomes have a cache of their own.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // Blocks the operations libvips marks as untrusted. It must follow VIPS_INIT, which registers
    // them.
    vips_block_untrusted_set(TRUE);
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<Header, std::string> read_header(std::string_view bytes, const std::vector<std::string>& loaders) {
  // Chosen by the content of the bytes, not by the media type the sender claimed.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    clear_error();
    return std::unexpected(std::string("not a readable image"));
  }
  if (std::find(loaders.begin(), loaders.end(), loader) == loaders.end())
    return std::unexpected(std::string("format not allowed"));
  // Opening an image reads its header; pixels are computed only when asked for, and here they are
  // not.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                nullptr);
  if (!image) {
    clear_error();
    return std::unexpected(std::string("header not readable"));
  }
  Header header{.width = static_cast<std::uint32_t>(vips_image_get_width(image)),
                .height = static_cast<std::uint32_t>(vips_image_get_height(image)),
                .loader = loader};
  g_object_unref(image);
  return header;
}

std::expected<ImagePtr, DecodeError> decode_fitted(std::string_view bytes, std::uint32_t box, bool grey,
                                                   const Limits& limits) {
  const auto fail = [](Failure f, std::string reason) { return std::unexpected(DecodeError{f, std::move(reason)}); };
  if (limits.stop && limits.stop->load()) return fail(Failure::Cancelled, "cancelled");

  VipsImage* raw = nullptr;
  // libvips takes signed sizes, so a large unsigned box is capped before the cast.
  const int side = static_cast<int>(std::min<std::uint32_t>(box, VIPS_MAX_COORD));
  // Fits the image into a square without enlarging it: for a box of 1024, 3000×2000 becomes
  // 1024×683, and 800×600 keeps its size. "fail_on=error" makes damaged input fail where a loader
  // might otherwise return a partial picture.
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, side, "height", side, "size",
                            VIPS_SIZE_DOWN, "option_string", "fail_on=error", nullptr) != 0) {
    clear_error();
    return fail(Failure::Decoder, "decoder failed");
  }
  ImagePtr image = take(raw);

  // 8-bit sRGB or grey, alpha flattened on white.
  const int colour_bands = vips_image_get_bands(image.get()) - (vips_image_hasalpha(image.get()) ? 1 : 0);
  const VipsInterpretation target = (grey || colour_bands < 3) ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_image_get_interpretation(image.get()) != target || image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(image.get(), &raw, target, nullptr) != 0) {
      clear_error();
      return fail(Failure::Decoder, "colour conversion failed");
    }
    // Replacing the pointer drops only our reference to the earlier step; libvips operations hold
    // their own on their inputs.
    image = take(raw);
  }
  // Done after the colour conversion, because 255 means white only on the 8-bit scale.
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int rc = vips_flatten(image.get(), &raw, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) {
      clear_error();
      return fail(Failure::Decoder, "flattening failed");
    }
    image = take(raw);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &raw, nullptr) != 0) {
      clear_error();
      return fail(Failure::Decoder, "conversion failed");
    }
    image = take(raw);
  }

  // Decode into memory, watched: the eval signal comes with every strip computed.
  Watch watch{.deadline = std::chrono::steady_clock::now() + limits.timeout, .stop = limits.stop};
  vips_image_set_progress(image.get(), TRUE);
  const gulong handler = g_signal_connect(image.get(), "eval", G_CALLBACK(on_eval), &watch);
  VipsImage* memory = vips_image_copy_memory(image.get());
  // `watch` lives on this stack frame, so the handler must be gone before the function returns.
  g_signal_handler_disconnect(image.get(), handler);
  if (!memory) {
    clear_error();
    // A killed evaluation looks like any other failure to libvips; the flags set by on_eval() tell
    // the cases apart.
    if (watch.cancelled) return fail(Failure::Cancelled, "cancelled");
    if (watch.timed_out) return fail(Failure::Timeout, "decoding took over " + std::to_string(limits.timeout.count()) + " ms");
    return fail(Failure::Decoder, "decoder failed");
  }
  return take(memory);
}

// Compares each pixel's bytes with the top left one and stops at the first difference, so only a
// uniform image is read in full. The pixels must be in memory, as decode_fitted() leaves them.
bool single_colour(VipsImage* image) {
  const int width = vips_image_get_width(image), height = vips_image_get_height(image);
  const std::size_t pixel = VIPS_IMAGE_SIZEOF_PEL(image);
  const auto* first = VIPS_IMAGE_ADDR(image, 0, 0);
  for (int y = 0; y < height; ++y) {
    // The row address is asked for anew each time, which allows for rows with padding between
    // them.
    const auto* row = VIPS_IMAGE_ADDR(image, 0, y);
    for (int x = 0; x < width; ++x)
      if (std::memcmp(row + static_cast<std::size_t>(x) * pixel, first, pixel) != 0) return false;
  }
  return true;
}

namespace {

// Shared end of both encoders: copies the buffer libvips allocated into a string and frees it with
// g_free, as it came from GLib's allocator.
std::expected<std::string, std::string> saved(int rc, void* buffer, std::size_t size, const char* what) {
  if (rc != 0) {
    clear_error();
    return std::unexpected(std::string(what) + " encoding failed");
  }
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

}  // namespace

std::expected<std::string, std::string> encode_jpeg(VipsImage* image, int quality, bool strip) {
  void* buffer = nullptr;
  std::size_t size = 0;
  // "optimize_coding" computes Huffman tables for this image: a smaller file for some more work,
  // with the same pixels.
  const int rc = vips_jpegsave_buffer(image, &buffer, &size, "Q", quality, "strip", strip ? TRUE : FALSE,
                                      "optimize_coding", TRUE, nullptr);
  return saved(rc, buffer, size, "JPEG");
}

std::expected<std::string, std::string> encode_png(VipsImage* image, bool strip) {
  void* buffer = nullptr;
  std::size_t size = 0;
  // PNG is lossless, so level 6 affects only size and time, not the picture.
  const int rc = vips_pngsave_buffer(image, &buffer, &size, "compression", 6, "strip", strip ? TRUE : FALSE, nullptr);
  return saved(rc, buffer, size, "PNG");
}

bool has_metadata(VipsImage* image) {
  for (const char* field : {VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME, VIPS_META_IPTC_NAME, VIPS_META_ICC_NAME})
    if (vips_image_get_typeof(image, field) != 0) return true;
  return false;
}

}  // namespace varnhold::image::vips
