#pragma once

#include <string>
#include <string_view>

namespace varnhold::intent {

// Full Unicode lower-casing of UTF-8 text (root locale): "İSTANBUL ΣΑΣ" becomes "i̇stanbul σας".
// Bytes that are not valid UTF-8 pass through unchanged.
std::string lower_case(std::string_view text);

}  // namespace varnhold::intent
