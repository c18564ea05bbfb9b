// Text read from a grey image by Tesseract (English). One engine per calling thread, made on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace varnhold::image {

struct OcrText {
  std::string text;         // lines as read, surrounding blank space trimmed
  float confidence = 0.0f;  // mean word confidence, 0..1
};

// `pixels`: `width`×`height` 8-bit grey, rows `stride` bytes apart. Stops when `timeout` runs out or
// `stop` is set (then an error).
std::expected<OcrText, std::string> read_text(const std::uint8_t* pixels, int width, int height, int stride,
                                              std::chrono::milliseconds timeout, const std::atomic<bool>* stop);

}  // namespace varnhold::image
