#pragma once

#include <string>
#include <string_view>

namespace varnhold::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace varnhold::base
