// libvips behind small functions: start-up once per process, header-only reads, decoding scaled to a
// box under a deadline, and encoding. Internal to this folder: callers use pipeline.hpp.
#pragma once

#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::image::vips {

// Starts libvips once for the process: one thread per operation, no operation cache, loaders it does
// not trust blocked. Safe to call from any thread, any number of times.
std::expected<void, std::string> start();

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

struct Header {
  std::uint32_t width = 0, height = 0;
  std::string loader;  // libvips loader class name, e.g. "VipsForeignLoadPngBuffer"
};
// Reads dimensions without decoding pixels. Fails for bytes no loader in `loaders` recognises.
std::expected<Header, std::string> read_header(std::string_view bytes, const std::vector<std::string>& loaders);

struct Limits {
  std::chrono::milliseconds timeout{2000};
  const std::atomic<bool>* stop = nullptr;
};

// Why a decode stopped short.
enum class Failure { Decoder, Timeout, Cancelled };
struct DecodeError {
  Failure failure;
  std::string reason;
};

// `bytes` decoded to fit a `box`×`box` square (never enlarged, EXIF orientation applied), as 8-bit
// sRGB (or grey when `grey`, or when the image has one colour band), alpha flattened on white, in
// memory. Stops when `limits` runs out or its stop flag is set.
std::expected<ImagePtr, DecodeError> decode_fitted(std::string_view bytes, std::uint32_t box, bool grey,
                                                   const Limits& limits);

// True when every pixel of an in-memory 8-bit image is the same.
bool single_colour(VipsImage* image);

std::expected<std::string, std::string> encode_jpeg(VipsImage* image, int quality, bool strip);
std::expected<std::string, std::string> encode_png(VipsImage* image, bool strip);

// True when the image carries metadata a strip would remove (EXIF, XMP, IPTC or an ICC profile).
bool has_metadata(VipsImage* image);

}  // namespace varnhold::image::vips
