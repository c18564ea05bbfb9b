// `data:` URLs of images: split into media type and decoded bytes, and built back.
// Pure functions, no I/O.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image/types.hpp"

namespace varnhold::image {

// "data:image/png;base64,iVBOR..." -> {"image/png", <bytes>}. The media type is lower-cased and
// its parameters dropped; only base64 payloads are accepted (whitespace inside is skipped).
std::expected<Image, std::string> parse_data_url(std::string_view url);

// The inverse: "data:<media_type>;base64,<bytes in base64>".
std::string make_data_url(std::string_view media_type, std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, padding optional on input, always written).
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace varnhold::image
