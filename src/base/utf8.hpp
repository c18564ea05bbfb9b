#pragma once

#include <string>
#include <string_view>

namespace varnhold::base {

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace varnhold::base
