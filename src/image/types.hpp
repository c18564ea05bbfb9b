// The records the image pipeline takes and gives: its settings, one image, and what became of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnhold::image {

// What shapes the pipeline's work; read once when the pipeline is made.
struct Settings {
  std::uint32_t max_dimension = 1024;  // long side after shrinking, never enlarged
  int jpeg_quality = 75;               // 1..100
  bool strip_metadata = true;
  bool drop_decorative = true;  // tiny or single-colour images become a short text
  bool vision = true;           // false: images are read as text (OCR)
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;  // mean word confidence, 0..1, an OCR text needs
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  bool cache = true;
  std::uint64_t cache_mb = 64;
  std::uint32_t threads = 1;
  // Limits that refuse an image before or while it is decoded.
  std::uint64_t max_pixels = 40'000'000;
  std::uint32_t decode_timeout_ms = 2000;
  std::uint32_t ocr_timeout_ms = 10000;
};

// One image as received: its media type and its decoded (not base64) bytes.
struct Image {
  std::string media_type;
  std::string bytes;
};

struct Outcome {
  enum class Kind {
    Unchanged,   // keep the input as it is (type not allowed, refused, nothing smaller)
    Shrunk,      // send `bytes` of `media_type` in its place
    Decorative,  // replace the image with `text`
    Text,        // replace the image with `text` (read by OCR)
    Unreadable,  // text-only model and no text could be read: not answerable locally
  };
  Kind kind = Kind::Unchanged;
  std::string media_type;                   // of `bytes` when Shrunk, else the input's
  std::shared_ptr<const std::string> bytes;  // set only when Shrunk
  std::string text;                         // set when Decorative or Text
  std::uint32_t width = 0, height = 0;      // of the image as sent on (Shrunk: the new size)
  std::uint32_t source_width = 0, source_height = 0;  // as decoded; 0 when never read
  std::uint64_t bytes_before = 0, bytes_after = 0;
  bool cache_hit = false;
  std::string reason;  // why Unchanged or Unreadable, e.g. "refused: over 40 megapixels"
};

const char* kind_name(Outcome::Kind kind);

}  // namespace varnhold::image
