// The quoted form of a text, used for paths and messages in errors and log lines.

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "config/config_error.hpp"

namespace varnhold::config {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not UTF-8: keep every byte visible rather than guessing a character.
      for (std::int32_t j = start; j < i; ++j)
        fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", bytes[j]);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (u_isprint(c)) {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace varnhold::config
