#pragma once
// Refuses explicit (`?`) mapping keys before the document is built: libfyaml 0.7.12 frees memory
// twice on some of them and then crashes. The configuration never needs such keys.
// Used only by YamlDocument::parse.

#include <optional>
#include <string_view>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

// Nothing when `text` holds no `?` acting as an explicit key indicator. Otherwise the error to report:
// "complex mapping keys are not supported" at the first such `?`, or the reader's own error when
// it cannot read the text that far.
std::optional<YamlError> refuse_complex_keys(std::string_view text);

}  // namespace varnhold::config::yaml
