// Which media types the pipeline may touch, by the configured file extensions, and which libvips
// loaders those types may be read with. Pure logic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnhold::image {

// The extensions a media type is known by: "image/png" -> {".png"}, "image/jpeg" -> {".jpg", ".jpeg"}.
// Empty for a type this pipeline cannot read.
std::vector<std::string_view> extensions_of(std::string_view media_type);

// True when one of the media type's extensions is in `allowed` (compared ignoring case).
bool type_allowed(std::string_view media_type, const std::vector<std::string>& allowed);

// libvips loader class names (as vips_foreign_find_load_buffer gives them) of the allowed
// extensions: the only decoders outside bytes ever reach, whatever type they claim.
std::vector<std::string> loaders_for(const std::vector<std::string>& allowed);

}  // namespace varnhold::image
