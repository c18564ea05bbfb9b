/*
 * Keeps one table that links media types, file extensions and libvips loader names, and reads it
 * both ways. type_allowed() goes from a claimed media type to its extensions and checks them
 * against the configured list; loaders_for() goes from that list to the loaders it switches on.
 */
#include "image/media_type.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace varnhold::image {
namespace {

struct Known {
  std::string_view media_type;
  std::array<std::string_view, 3> extensions;  // empty entries unused
  std::string_view loader;
};

// Formats with a decoder libvips itself trusts; anything it would hand to an external delegate stays out.
constexpr std::array<Known, 7> kKnown{{
    {"image/png", {".png", "", ""}, "VipsForeignLoadPngBuffer"},
    {"image/jpeg", {".jpg", ".jpeg", ""}, "VipsForeignLoadJpegBuffer"},
    {"image/jpg", {".jpg", ".jpeg", ""}, "VipsForeignLoadJpegBuffer"},
    {"image/gif", {".gif", "", ""}, "VipsForeignLoadNsgifBuffer"},
    {"image/webp", {".webp", "", ""}, "VipsForeignLoadWebpBuffer"},
    {"image/tiff", {".tif", ".tiff", ""}, "VipsForeignLoadTiffBuffer"},
    {"image/avif", {".avif", "", ""}, "VipsForeignLoadHeifBuffer"},
}};

bool listed(std::string_view ext, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return base::iequals(a, ext); });
}

}  // namespace

std::vector<std::string_view> extensions_of(std::string_view media_type) {
  std::vector<std::string_view> out;
  for (const Known& k : kKnown) {
    if (!base::iequals(k.media_type, media_type)) continue;
    for (std::string_view e : k.extensions)
      if (!e.empty()) out.push_back(e);
  }
  return out;
}

bool type_allowed(std::string_view media_type, const std::vector<std::string>& allowed) {
  const auto exts = extensions_of(media_type);
  // An unknown type has no extensions, and any_of over nothing is false, so it is not allowed.
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return listed(e, allowed); });
}

std::vector<std::string> loaders_for(const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const Known& k : kKnown) {
    // Each row has an unused empty slot; without the emptiness check, an empty string in `allowed`
    // would match it and switch on every loader.
    const bool on = std::any_of(k.extensions.begin(), k.extensions.end(),
                                [&](std::string_view e) { return !e.empty() && listed(e, allowed); });
    // ".jpg" matches both the image/jpeg and image/jpg rows, yet their shared loader is listed
    // once.
    if (on && std::find(out.begin(), out.end(), k.loader) == out.end()) out.emplace_back(k.loader);
  }
  return out;
}

}  // namespace varnhold::image
