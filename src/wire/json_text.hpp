#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by the request reader and writer.
namespace varnhold::wire::detail {

// " at line L column C" for the byte index `index` of `body`: L counts lines from 1, C is the number of
// bytes between the start of that line and `index` (so the index just after a token gives its last column).
std::string position_text(std::string_view body, std::size_t index);

// A string quoted for a message: quotes and backslashes escaped, control characters as \n, \t, \r, \0 or
// \u{x}; other text unchanged.
std::string quoted_for_message(std::string_view text);

// A JSON value's text with the whitespace between its tokens removed (strings untouched).
std::string minify_json(std::string_view json);

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other control characters as
// lower-case \u00xx; everything else, UTF-8 included, unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace varnhold::wire::detail
