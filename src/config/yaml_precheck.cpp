#include "config/yaml_precheck.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "config/yaml_parser.hpp"

namespace varnhold::config::yaml {

namespace {

// Stands in for every '?' while reading ahead. The scanner treats it like '?' wherever '?' is not an
// indicator (inside plain and quoted scalars, comments, anchors, tag suffixes; an invalid escape
// either way), and where '?' would be an indicator it starts a plain scalar instead.
constexpr char kStandIn = ';';

constexpr const char* kMisreadMessage = "the YAML library misreads this string; write it on one line";

// Whether the text after a '?' lets it act as an indicator in block context: a blank, a line
// break (YAML 1.1's too) or the end.
bool blank_or_end_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  std::string_view rest = text.substr(pos);
  return rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r' ||
         rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9");
}

YamlError error_at(std::string message, const fy_mark& mark) {
  return YamlError{.message = std::move(message),
                   .line = static_cast<std::size_t>(mark.line) + 1,
                   .column = static_cast<std::size_t>(mark.column) + 1};
}

// The error for a scalar of the stand-in text that starts where the original has a '?' acting as
// an explicit key indicator: in flow context whatever follows it, in block context a blank or the end.
std::optional<YamlError> explicit_key_at(std::string_view text, fy_token* scalar, bool in_flow) {
  if (scalar == nullptr || fy_token_scalar_style(scalar) != FYSS_PLAIN) return std::nullopt;
  const fy_mark* mark = fy_token_start_mark(scalar);
  if (mark == nullptr || mark->input_pos >= text.size() || text[mark->input_pos] != '?') return std::nullopt;
  if (!in_flow && !blank_or_end_at(text, mark->input_pos + 1)) return std::nullopt;
  return error_at("complex mapping keys are not supported", *mark);
}

// The position of `offset` within the content of a scalar that starts at `start`.
fy_mark mark_within(const fy_mark& start, std::string_view content, std::size_t offset) {
  fy_mark at = start;
  bool after_cr = false;
  for (const char ch : content.substr(0, offset)) {
    if (ch == '\n' && after_cr) {
      after_cr = false;  // the LF of a CRLF
      continue;
    }
    after_cr = ch == '\r';
    if (ch == '\n' || ch == '\r') {
      ++at.line;
      at.column = 0;
    } else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

// The raw content of a quoted scalar of the given style (between its quotes), when it is one.
std::optional<std::pair<fy_mark, std::string_view>> quoted_content(std::string_view text, fy_token* scalar,
                                                                   fy_scalar_style style) {
  if (scalar == nullptr || fy_token_scalar_style(scalar) != style) return std::nullopt;
  const fy_mark* start = fy_token_start_mark(scalar);
  const fy_mark* end = fy_token_end_mark(scalar);
  if (start == nullptr || end == nullptr || start->input_pos > end->input_pos || end->input_pos > text.size())
    return std::nullopt;
  return std::pair{*start, text.substr(start->input_pos, end->input_pos - start->input_pos)};
}

// The error for a single-quoted scalar whose content has two '' escapes in a row, at the first of them.
std::optional<YamlError> doubled_escape_in(std::string_view text, fy_token* scalar) {
  auto quoted = quoted_content(text, scalar, FYSS_SINGLE_QUOTED);
  if (!quoted) return std::nullopt;
  const auto& [start, content] = *quoted;
  const std::size_t run = content.find("''''");
  if (run == std::string_view::npos) return std::nullopt;
  return error_at(
      "two escaped quotes in a row ('''') in a single-quoted string are not supported; use a "
      "double-quoted string",
      mark_within(start, content, run));
}

// Line breaks as the reader may count them (YAML 1.1's too): the length of the one at `pos`, or 0.
std::size_t line_break_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with('\n') || rest.starts_with('\r')) return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Where, in the raw content of a double-quoted scalar, a line ends with an escape the library
// turns into wrong text (characters moved, lost or padded), even where the length comes out
// right: an escaped space, an escaped backslash before a tab or before an escaped line break, or
// an escaped line break followed by two blank lines and more. A lone '\' joining two lines is
// read right.
std::optional<std::size_t> misread_line_end(std::string_view content) {
  struct Line {
    std::size_t begin, end;  // without the line break
  };
  std::vector<Line> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < content.size();) {
    if (const std::size_t width = line_break_at(content, i); width > 0) {
      lines.push_back({begin, i});
      i += width;
      begin = i;
    } else {
      ++i;
    }
  }
  lines.push_back({begin, content.size()});
  auto blank_line = [&](const Line& line) {
    return std::all_of(content.begin() + line.begin, content.begin() + line.end, is_blank);
  };
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::size_t blanks = lines[i].end;
    while (blanks > lines[i].begin && is_blank(content[blanks - 1])) --blanks;
    std::size_t run = blanks;
    while (run > lines[i].begin && content[run - 1] == '\\') --run;
    const std::size_t backslashes = blanks - run;
    const bool escapes_next = backslashes % 2 == 1;  // the last backslash escapes what follows it
    const bool joins_lines = escapes_next && blanks == lines[i].end;
    const bool escaped_space = escapes_next && !joins_lines && content[blanks] == ' ';
    const bool backslash_then_tab =
        !escapes_next && backslashes >= 2 && blanks < lines[i].end && content[blanks] == '\t';
    const bool two_blank_lines_follow =
        i + 3 < lines.size() && blank_line(lines[i + 1]) && blank_line(lines[i + 2]);
    if (escaped_space || backslash_then_tab || (joins_lines && (backslashes >= 3 || two_blank_lines_follow)))
      return run;
  }
  return std::nullopt;
}

std::optional<YamlError> misread_escape_in(std::string_view text, fy_token* scalar) {
  auto quoted = quoted_content(text, scalar, FYSS_DOUBLE_QUOTED);
  if (!quoted) return std::nullopt;
  const auto& [start, content] = *quoted;
  const auto at = misread_line_end(content);
  if (!at) return std::nullopt;
  return error_at(kMisreadMessage, mark_within(start, content, *at));
}

// The error for a scalar whose text the library would hand back wrong: its scanner measured the
// text at one length while formatting it yields another, so fy_token_get_text() would truncate it
// or pad it with uninitialised bytes, and leak its working memory. Seen with some escapes and blank
// lines at the line ends of multi-line quoted scalars, and with CR line breaks.
std::optional<YamlError> misread_text_in(fy_token* scalar) {
  if (scalar == nullptr) return std::nullopt;
  const std::size_t measured = fy_token_get_text_length(scalar);
  fy_token_iter* iter = fy_token_iter_create(scalar);
  if (iter == nullptr) return std::nullopt;
  std::size_t formatted = 0;
  const fy_iter_chunk* chunk = nullptr;
  int error = 0;
  while ((chunk = fy_token_iter_chunk_next(iter, chunk, &error)) != nullptr) formatted += chunk->len;
  fy_token_iter_destroy(iter);
  const fy_mark* mark = fy_token_start_mark(scalar);
  if (formatted == measured || mark == nullptr) return std::nullopt;
  return error_at(kMisreadMessage, *mark);
}

// Reads the events of the stand-in text up to the first thing refused or its end; the reader's error
// when it stops at a mistake first.
std::expected<std::optional<YamlError>, YamlError> first_refusal_in_events(std::string_view text,
                                                                           std::string_view stand_in) {
  ParserSession session;
  if (auto error = session.open(stand_in)) return std::unexpected(std::move(*error));
  std::vector<bool> open_is_flow;  // one entry per open collection
  std::size_t flow_depth = 0;
  std::optional<YamlError> found;
  while (!found) {
    fy_event* event = fy_parser_parse(session.parser());
    if (event == nullptr) break;
    switch (event->type) {
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        const bool flow = fy_event_get_node_style(event) == FYNS_FLOW;
        open_is_flow.push_back(flow);
        if (flow) ++flow_depth;
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        if (!open_is_flow.empty()) {
          if (open_is_flow.back()) --flow_depth;
          open_is_flow.pop_back();
        }
        break;
      case FYET_SCALAR:
        found = explicit_key_at(text, event->scalar.value, flow_depth > 0);
        if (!found) found = doubled_escape_in(text, event->scalar.value);
        if (!found) found = misread_escape_in(text, event->scalar.value);
        if (!found) found = misread_text_in(event->scalar.value);
        break;
      default:
        break;
    }
    fy_parser_event_free(session.parser(), event);
  }
  if (found) return found;
  if (auto error = session.error()) return std::unexpected(std::move(*error));
  if (fy_parser_get_stream_error(session.parser()))
    return std::unexpected(YamlError{.message = "invalid YAML"});
  return std::nullopt;
}

// The first explicit key among the bare tokens of the stand-in text, which go on past mistakes of
// structure (a '?' key without a value, for one) that stop the events.
std::optional<YamlError> first_key_in_tokens(std::string_view text, std::string_view stand_in) {
  ParserSession session;
  if (session.open(stand_in)) return std::nullopt;
  std::size_t flow_depth = 0;
  std::optional<YamlError> found;
  while (!found) {
    fy_token* token = fy_scan(session.parser());
    if (token == nullptr) break;
    switch (fy_token_get_type(token)) {
      case FYTT_FLOW_SEQUENCE_START:
      case FYTT_FLOW_MAPPING_START:
        ++flow_depth;
        break;
      case FYTT_FLOW_SEQUENCE_END:
      case FYTT_FLOW_MAPPING_END:
        if (flow_depth > 0) --flow_depth;
        break;
      case FYTT_SCALAR:
        found = explicit_key_at(text, token, flow_depth > 0);
        break;
      default:
        break;
    }
    fy_scan_token_free(session.parser(), token);
  }
  return found;
}

// Whether `key` comes no later than `mistake` (which may have no position).
bool before_or_at(const YamlError& key, const YamlError& mistake) {
  return mistake.line == 0 || key.line < mistake.line ||
         (key.line == mistake.line && key.column <= mistake.column);
}

}  // namespace

std::optional<YamlError> precheck(std::string_view text) {
  const bool has_question_mark = text.find('?') != std::string_view::npos;
  // A copy without '?': up to its first explicit key the library reads it exactly as the original,
  // and such a key shows as a plain scalar starting where the original has its '?'.
  std::string stand_in(text);
  std::replace(stand_in.begin(), stand_in.end(), '?', kStandIn);
  auto refused = first_refusal_in_events(text, stand_in);
  if (refused) return *refused;
  // The events stopped at a mistake, which an explicit key at or before it may have caused.
  const YamlError& mistake = refused.error();
  if (!has_question_mark) return mistake;
  if (auto key = first_key_in_tokens(text, stand_in); key && before_or_at(*key, mistake)) return key;
  return mistake;
}

}  // namespace varnhold::config::yaml
