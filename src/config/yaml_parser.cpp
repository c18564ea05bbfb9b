#include "config/yaml_parser.hpp"

#include <fmt/format.h>

#include <string>

namespace varnhold::config::yaml {

namespace {

// The 1-based line and column of byte `offset` of `text` (LF, CR and CRLF end a line).
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 1;
    } else if (c != '\r' && (c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

EventReader::EventReader(std::string_view text) : text_(text) {
  if (yaml_parser_initialize(&parser_) == 0) return;
  ready_ = true;
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

EventReader::~EventReader() {
  if (ready_) yaml_parser_delete(&parser_);
}

std::expected<void, YamlError> EventReader::next(Event& event) {
  if (!ready_) return std::unexpected(YamlError{.message = "cannot set up the YAML reader"});
  yaml_event_delete(&event.raw_);
  if (parser_.error != YAML_NO_ERROR || yaml_parser_parse(&parser_, &event.raw_) == 0)
    return std::unexpected(error());
  return {};
}

// libyaml describes a mistake by a problem at one place and, for most, what it was reading since an
// earlier place: "found unexpected end of stream (while scanning a quoted scalar started at line 1
// column 14)" at line 2 column 1.
YamlError EventReader::error() const {
  const std::string problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      return YamlError{.message = "out of memory while reading YAML"};
    case YAML_READER_ERROR: {
      // Characters YAML does not allow; the reader knows only the byte offset.
      auto [line, column] = line_and_column(text_, parser_.problem_offset);
      return YamlError{.message = problem, .line = line, .column = column};
    }
    default:
      break;
  }
  const yaml_mark_t& at = parser_.problem_mark;
  const yaml_mark_t& since = parser_.context_mark;
  std::string message = problem;
  if (parser_.context != nullptr) {
    if (since.line == at.line && since.column == at.column) {
      message = fmt::format("{} ({})", problem, parser_.context);
    } else {
      message = fmt::format("{} ({} started at line {} column {})", problem, parser_.context, since.line + 1,
                            since.column + 1);
    }
  }
  return YamlError{.message = std::move(message), .line = at.line + 1, .column = at.column + 1};
}

}  // namespace varnhold::config::yaml
