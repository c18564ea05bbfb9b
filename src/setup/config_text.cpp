/*
 * Reads and edits YAML as lines of text, without a parser. A key is found by its section and its
 * indentation, then its line is narrowed to the span of the value, which section_value copies out
 * and fill_config overwrites. This relies on a fixed layout: sections at column one and keys two
 * spaces in. Values written into the text pass through yaml_quoted, so they cannot break out of
 * their line.
 */
#include "setup/config_text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace varnhold::setup {

namespace {

// Offsets count from the start of the whole text, so they can go straight to text.replace. They
// hold until the text next changes.
struct Line {
  std::size_t begin;  // offset of the line's first character
  std::size_t end;    // offset of its line feed (or the text's end)
};

// A final line feed adds no empty last line: "a\nb\n" gives {0,1} and {2,3}. Blank lines inside
// the text are kept, with begin equal to end.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({begin, end});
    begin = end + 1;
  }
  return lines;
}

// The line `  key: value` inside top-level `section:` (up to the next top-level key).
std::optional<Line> find_key_line(std::string_view text, std::string_view section, std::string_view key) {
  const std::string section_head = std::string(section) + ":";
  // Exactly two blanks keep deeper keys from matching, and the colon keeps `model` from matching a
  // `models:` line.
  const std::string key_head = "  " + std::string(key) + ":";
  bool inside = false;
  for (const Line& line : split_lines(text)) {
    const std::string_view content = text.substr(line.begin, line.end - line.begin);
    // Blank lines and comments at column one do not end a section, so keys after them are still
    // found.
    const bool top_level = !content.empty() && content.front() != ' ' && content.front() != '#';
    if (top_level) inside = content.starts_with(section_head);
    else if (inside && content.starts_with(key_head)) return line;
  }
  return std::nullopt;
}

// Offsets of the value on a `  key: value   # comment` line: from after the colon's blanks to
// the end of a quoted value, or to the blanks before a comment.
std::pair<std::size_t, std::size_t> value_span(std::string_view line) {
  // Expects a line with a colon, as find_key_line returns. For `  bind: a:1   # note` the first
  // colon is at 6 and the value starts at 8; the comment's blank is at 13 and trimming moves the
  // end back to 11, leaving `a:1`.
  std::size_t start = line.find(':') + 1;
  while (start < line.size() && line[start] == ' ') ++start;
  if (start < line.size() && line[start] == '"') {
    // A backslash skips the character after it, so an escaped quote does not end the value. That
    // step can run past the end of the line, as can a missing closing quote, hence the std::min.
    std::size_t end = start + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return {start, std::min(end + 1, line.size())};
  }
  // A `#` opens a comment only after a blank, so one inside a URL stays part of the value.
  std::size_t end = line.find(" #", start);
  if (end == std::string_view::npos) end = line.size();
  while (end > start && line[end - 1] == ' ') --end;
  return {start, end};
}

}  // namespace

std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as below 0x20. As
    // unsigned they pass through unchanged, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint16_t> bind_port(std::string_view bind) {
  // The last colon is the one before the port, so "[::1]:8082" gives 8082.
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == bind.size()) return std::nullopt;
  const std::string_view digits = bind.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end check refuses trailing text such as "80x". The range is tested on the wider type,
  // because the cast would turn 65537 into 1.
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> section_value(std::string_view text, std::string_view section, std::string_view key) {
  const auto line = find_key_line(text, section, key);
  if (!line) return std::nullopt;
  const std::string_view content = text.substr(line->begin, line->end - line->begin);
  const auto [start, end] = value_span(content);
  std::string_view value = content.substr(start, end - start);
  // Only the outer quotes go; escapes between them are returned as written. The size test keeps a
  // lone quote from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Works on its own copy and stops at the first missing line, so the caller gets a complete text or
// an error, never a half-filled one.
std::expected<std::string, std::string> fill_config(std::string_view template_text, const ConfigChoices& choices) {
  std::string text(template_text);
  // Replaces the value of one key, keeping the line's indentation and comment; `extra` lines
  // (already indented) follow it.
  const auto replace = [&](std::string_view section, std::string_view key, std::string_view value,
                           std::string_view extra = {}) -> std::expected<void, std::string> {
    // Looked up afresh on each call, since an earlier replacement may have moved every later line.
    const auto line = find_key_line(text, section, key);
    if (!line) return std::unexpected(fmt::format("the template has no {}.{} line", section, key));
    const std::string_view content = std::string_view(text).substr(line->begin, line->end - line->begin);
    const auto [start, end] = value_span(content);
    // The new line is built as a separate string because `content` views `text`, which the replace
    // below changes.
    std::string replaced = std::string(content.substr(0, start)) + yaml_quoted(value) + std::string(content.substr(end));
    if (!extra.empty()) replaced += "\n" + std::string(extra);
    text.replace(line->begin, line->end - line->begin, replaced);
    return {};
  };

  if (auto done = replace("server", "bind", choices.bind); !done) return std::unexpected(done.error());
  if (choices.endpoint)
    if (auto done = replace("llm", "endpoint", *choices.endpoint); !done) return std::unexpected(done.error());
  if (choices.model) {
    // Stays empty when there are no other models, and then no line is added under `model`.
    std::string comment;
    if (!choices.other_models.empty()) {
      comment = "  # Also found (put one in `model` to use it instead):";
      for (const std::string& other : choices.other_models) {
        // A model name is outside input: one line each, no line breaks of its own.
        std::string safe = other;
        for (char& c : safe)
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        comment += "\n  #   " + safe;
      }
    }
    if (auto done = replace("llm", "model", *choices.model, comment); !done) return std::unexpected(done.error());
  }

  if (choices.openai_key || choices.anthropic_key) {
    // The leading line feed ties the match to the start of a line, so a mention inside a comment
    // is passed over. The replacement begins with a line feed to put it back.
    const std::string_view empty_list = "\nupstreams: []";
    const auto at = text.find(empty_list);
    if (at == std::string::npos) return std::unexpected(std::string("the template has no `upstreams: []` line"));
    std::string entries =
        "\n# Written by `varnhold init --write-keys`: list in `models` the models these keys pay for;\n"
        "# other models keep going to server.upstream_url with the client's own key.\nupstreams:";
    if (choices.openai_key)
      entries += fmt::format(
          "\n  - name: \"openai\"\n    url: \"https://api.openai.com/v1\"\n    api_key: {}\n    models: []",
          yaml_quoted(*choices.openai_key));
    if (choices.anthropic_key)
      entries += fmt::format(
          "\n  - name: \"anthropic\"\n    api: anthropic\n    url: \"https://api.anthropic.com\"\n    api_key: {}\n"
          "    models: []",
          yaml_quoted(*choices.anthropic_key));
    text.replace(at, empty_list.size(), entries);
  }
  return text;
}

}  // namespace varnhold::setup
