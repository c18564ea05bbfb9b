#pragma once
// ASCII-only case handling for protocol tokens: header names, media types, intent names.
// Bytes outside A-Z are left as they are.

#include <algorithm>
#include <string>
#include <string_view>

namespace varnhold::base {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` are equal ignoring ASCII case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// True when `text` ends with `suffix` ignoring ASCII case.
constexpr bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Every byte visible ASCII (0x20-0x7e) or a tab: what a header value may carry as it is.
constexpr bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
  });
}

}  // namespace varnhold::base
