// Test images made with libvips itself, encoded to bytes.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varnhold::image::fixtures {

// An RGB screenshot: white page, lines of dark text, a noisy "photo" panel. PNG.
std::string screenshot_png(int width, int height);
// Black text on white, large enough for OCR. PNG.
std::string text_png(std::string_view text);
// Smooth colour noise, like a photo. `orientation` is the EXIF orientation tag written with it.
std::string photo_jpeg(int width, int height, int quality, int orientation = 1);
// RGBA with the left half fully transparent and noise on the right. PNG.
std::string transparent_png(int width, int height);
std::string single_colour_png(int width, int height);
std::string noise_png(int width, int height);
std::string photo_gif(int width, int height);
// Grey x·y mod 251: quick to make at any size, slow to decode when large. PNG.
std::string pattern_png(int width, int height);
std::string photo_webp(int width, int height);
// A PNG signature, an IHDR that claims `width`×`height`, an empty IDAT and IEND: no pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

// Decoded facts about encoded bytes.
struct Facts {
  int width = 0, height = 0, bands = 0;
  std::string loader;
  bool exif = false;
  bool icc = false;
  int orientation = 0;  // as the EXIF says; 0 when absent
};
Facts facts_of(std::string_view bytes);
// The first pixel's bands, 8-bit.
std::string pixel_at(std::string_view bytes, int x, int y);

}  // namespace varnhold::image::fixtures
