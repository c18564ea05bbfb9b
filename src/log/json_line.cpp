/*
 * Builds a log line as one JSON object by appending to a single string. format_json_line writes
 * the fixed fields first and then the optional request fields, each of which brings its own
 * leading comma. Text values go through append_json_string, which relies on utf8_sequence and
 * append_escape to keep the output valid JSON and valid UTF-8.
 */
#include "log/json_line.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace varnhold::log {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `p` (n > 0 bytes left, p[0] >= 0x80), or 0
// with `bad` set to the length of its longest start that could still have become one, so
// that a cut sequence turns into one replacement character.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& bad) {
  // For E2 82 41 the lead asks for two more bytes, 82 fits and 41 does not, so bad becomes 2: one
  // replacement character, and 41 is then read as a plain "A".
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (overlong forms only), or a lead above F4 cannot start a
    // sequence.
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need && i < n; ++i) {
    const unsigned char c = p[i];
    if (c < low || c > high) break;
    // Only the first continuation byte has a narrowed range; later ones may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  if (i == need + 1) return i;
  bad = i;
  return 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
  }
}

std::string_view level_name(Level level) {
  // Labels are padded on the left for console columns; JSON gets the bare name, "INFO" rather than
  // " INFO".
  std::string_view label = level_label(level);
  return label.substr(label.find_first_not_of(' '));
}

// The key is written without escaping, so it must be plain text that needs none. The leading comma
// requires an earlier field in the object.
void append_text_field(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  append_json_string(out, value);
}

template <class Number>
void append_number_field(std::string& out, std::string_view key, const std::optional<Number>& value) {
  if (!value) return;
  auto it = std::back_inserter(out);
  if constexpr (std::is_floating_point_v<Number>) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(*value)) {
      fmt::format_to(it, ",\"{}\":null", key);
      return;
    }
  }
  fmt::format_to(it, ",\"{}\":{}", key, *value);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  // Bytes from run to i are accepted but not yet copied. For a"b the quote at index 1 first copies
  // "a", then adds the escape and sets run to 2; the append after the loop copies "b".
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    if (c >= 0x80) {
      if (const std::size_t length = utf8_sequence(p + i, n - i, bad)) {
        i += length;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    if (c >= 0x80) {
      out += kReplacement;
      // bad is at least 1 here, so the loop always moves forward.
      i += bad;
    } else {
      append_escape(out, c);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::string format_json_line(const JsonLineParts& parts) {
  std::string line;
  line.reserve(128 + parts.component.size() + parts.message.size());
  line += "{\"ts\":\"";
  line += format_timestamp(parts.time);
  line += "\",\"level\":\"";
  line += level_name(parts.level);
  fmt::format_to(std::back_inserter(line), "\",\"thread\":{},\"target\":", parts.thread_number);
  append_json_string(line, parts.component);
  line += ",\"message\":";
  append_json_string(line, parts.message);
  if (const RequestFields* fields = parts.fields) {
    // The flag governs this one field; the other request fields are written regardless of it.
    if (parts.include_request_id) append_text_field(line, "request_id", fields->request_id);
    append_text_field(line, "api", fields->api);
    append_text_field(line, "route", fields->route);
    append_text_field(line, "model", fields->model);
    append_text_field(line, "intent", fields->intent);
    append_number_field(line, "confidence", fields->confidence);
    append_number_field(line, "status", fields->status);
    append_number_field(line, "elapsed_ms", fields->elapsed_ms);
    append_text_field(line, "key", fields->key);
  }
  line += "}\n";
  return line;
}

}  // namespace varnhold::log
