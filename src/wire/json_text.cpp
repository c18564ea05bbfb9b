/*
 * Turns bytes into text for error messages and for the wire. None of the functions validates JSON
 * or keeps state between calls. The JSON string writer leans on three helpers: a word test skips
 * plain runs, a byte test finds the exact byte to escape, and a constant table supplies its
 * replacement. Both tests and the table must agree on which bytes need escaping.
 */
#include "wire/json_text.hpp"

#include <fmt/format.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace varnhold::wire::detail {

std::string position_text(std::string_view body, std::size_t index) {
  index = std::min(index, body.size());
  const std::string_view before = body.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return fmt::format(" at line {} column {}", line, index - line_start);
}

std::string quoted_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the test for less than
    // 0x20 where char is signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string minify_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      out.push_back(c);
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

namespace {
// The escape text of each byte below 0x80 that needs one; empty for bytes written as they are.
struct EscapeTable {
  char text[128][8] = {};
  constexpr EscapeTable() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      const char sequence[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], '\0'};
      for (int i = 0; i < 7; ++i) text[c][i] = sequence[i];
    }
    const auto set_short = [this](int c, char letter) {
      text[c][0] = '\\';
      text[c][1] = letter;
      text[c][2] = '\0';
    };
    set_short('\b', 'b');
    set_short('\f', 'f');
    set_short('\n', 'n');
    set_short('\r', 'r');
    set_short('\t', 't');
    set_short('"', '"');
    set_short('\\', '\\');
  }
};
constexpr EscapeTable kEscapes;

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// True when one of the eight bytes of `word` needs an escape (a control character, quote or backslash).
inline bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Subtracting 0x20 sets the high bit of a byte below 0x20 (0x1f becomes 0xff), and ~word drops
  // bytes that had it already, such as UTF-8 ones. A borrow can disturb a higher byte, but only
  // when a lower byte already matched, so the answer for the whole word stays right.
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return (control | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    // Runs of bytes that need no escape are skipped eight at a time.
    std::uint64_t word = 0;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), !word_needs_escape(word))) p += 8;
    // Skipping by words can land exactly on the end, where there is no byte to read.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (!needs_escape(c)) continue;
    out.append(run, p);
    // The row exists because needs_escape accepts no byte above 0x7f.
    out += kEscapes.text[c];
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

}  // namespace varnhold::wire::detail
