#pragma once
// Refuses, before a document is built, what libfyaml 0.7.12 gets wrong on its own:
//  - explicit (`?`) mapping keys: on some of them it frees memory twice and crashes;
//  - a single-quoted scalar with two escaped quotes in a row (`'a''''b'`): it returns the wrong
//    text (`a'''` instead of `a''b`) and leaks memory;
//  - some escapes just before a line break in a double-quoted scalar (an escaped space, say):
//    it drops characters or adds uninitialised bytes to the text.
// The configuration needs none of them. Used only by YamlDocument::parse.

#include <optional>
#include <string_view>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

// Nothing when `text` holds none of them. Otherwise the error to report at the first one, or the reader's
// own error when it cannot read the text that far.
std::optional<YamlError> precheck(std::string_view text);

}  // namespace varnhold::config::yaml
