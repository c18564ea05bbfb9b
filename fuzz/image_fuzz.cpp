// Fuzz target for the image pipeline's decode-and-shrink entry: any bytes, offered as an inline image,
// either pass unchanged with a reason, are dropped as decorative with their text, or come back shrunk
// as an image that decodes, fits the box and is smaller than what came in. Never a crash, never a hang
// past the decode deadline.
//
// OCR is not reached (vision on); the cache is off so every input is decoded.
// fuzz-sources: src/image/data_url.cpp src/image/media_type.cpp src/image/digest.cpp src/image/cache.cpp src/image/vips_support.cpp src/image/ocr.cpp src/image/pipeline.cpp
// fuzz-libs: -I/usr/include/glib-2.0 -I/usr/lib/x86_64-linux-gnu/glib-2.0/include -I/usr/include/leptonica -lvips -lgobject-2.0 -lglib-2.0 -ltesseract -llept -lxxhash
// fuzz-corpus: fuzz/corpus/image

#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/pipeline.hpp"

namespace image = varnhold::image;

namespace {

image::Pipeline& pipeline() {
  // Small limits keep each run quick: a 4-megapixel image still decodes, a small box always shrinks.
  static const auto made = image::Pipeline::create(
      {.max_dimension = 32, .cache = false, .max_pixels = 4'000'000, .decode_timeout_ms = 2000});
  if (!made) std::abort();
  return **made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const image::Image in{"image/png", std::string(reinterpret_cast<const char*>(data), size)};
  const image::Outcome out = pipeline().process(in);
  if (out.bytes_before != size) std::abort();
  switch (out.kind) {
    case image::Outcome::Kind::Unchanged:
      if (out.reason.empty() || out.bytes || out.media_type != "image/png") std::abort();
      break;
    case image::Outcome::Kind::Decorative:
      if (!out.text.starts_with("[image omitted: ") || out.bytes) std::abort();
      break;
    case image::Outcome::Kind::Shrunk: {
      if (!out.bytes || out.bytes->size() != out.bytes_after || out.bytes_after >= size) std::abort();
      if (out.width == 0 || out.height == 0 || out.width > 32 || out.height > 32) std::abort();
      VipsImage* back = vips_image_new_from_buffer(out.bytes->data(), out.bytes->size(), "", nullptr);
      if (!back) std::abort();
      const bool same = vips_image_get_width(back) == static_cast<int>(out.width) &&
                        vips_image_get_height(back) == static_cast<int>(out.height);
      g_object_unref(back);
      if (!same) std::abort();
      break;
    }
    default:
      std::abort();  // Text and Unreadable belong to text-only models only
  }
  return 0;
}
