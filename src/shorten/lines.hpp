#pragma once
// Line-by-line reading of a tool output without copies. Header-only, no I/O.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace varnhold::shorten::detail {

// One line: `whole` with its line break (the last line may have none), `body` without it or a
// carriage return before it.
struct Line {
  std::string_view whole;
  std::string_view body;
};

// Reads the lines of a text from its start.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  // Offset of the next line in the text.
  std::size_t offset() const { return at_; }

  Line next() {
    const char* const start = text_.data() + at_;
    const std::size_t left = text_.size() - at_;
    const void* const nl = std::memchr(start, '\n', left);
    const std::size_t length = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : left;
    const std::size_t whole = nl ? length + 1 : length;
    at_ += whole;
    std::string_view body(start, length);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    return {std::string_view(start, whole), body};
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

inline bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t") == std::string_view::npos;
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace varnhold::shorten::detail
