#pragma once
// Refuses, before a document is built, what libfyaml 0.7.12 gets wrong on its own:
//  - explicit (`?`) mapping keys: on some of them it frees memory twice and crashes;
//  - a single-quoted scalar with two escaped quotes in a row (`'a''''b'`): it returns the wrong
//    text (`a'''` instead of `a''b`) and leaks memory;
//  - some escapes and blank lines at the line ends of a multi-line double-quoted scalar: it moves
//    or drops characters;
//  - any other scalar it measures at one length and formats at another (CR line breaks, say): it
//    cuts the text short or pads it with uninitialised bytes, and leaks memory.
// The configuration needs none of them. Used only by YamlDocument::parse.

#include <optional>
#include <string_view>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

// Nothing when `text` holds none of them. Otherwise the error to report at the first one, or the reader's
// own error when it cannot read the text that far.
std::optional<YamlError> precheck(std::string_view text);

}  // namespace varnhold::config::yaml
