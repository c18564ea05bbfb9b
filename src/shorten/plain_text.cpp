/*
 * Tells logs and JSON apart from other text by cheap surface tests, with no parsing and no copies.
 * For a log, non-blank lines are sampled at the head and then at the tail, each is tried against
 * the timestamp, level and test or build patterns, and both passes add to the same two counters,
 * whose ratio decides. shorten() asks these questions only about text that is no diff or listing
 * and that starts_as_contents turned down; a yes to either leaves the text unshortened.
 */
#include "shorten/plain_text.hpp"

#include <algorithm>
#include <array>

#include "shorten/lines.hpp"

namespace varnhold::shorten::detail {
namespace {

// Applies to head and tail separately, so at most 80 non-blank lines are judged.
constexpr std::size_t kSampleLines = 40;

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// "2024-01-31T12:00", "2024-01-31 12:00", "12:00:00", "[12:00:00" and "Jan 31 12:00:00" at a line's start.
bool starts_with_timestamp(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  // Checks the length itself, so it may be called at any offset; the direct s[n] reads need the
  // size tests beside them.
  const auto digits = [&](std::size_t at, std::size_t n) {
    return s.size() >= at + n && std::all_of(s.begin() + at, s.begin() + at + n, is_digit);
  };
  if (digits(0, 4) && s.size() > 13 && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) &&
      (s[10] == 'T' || s[10] == ' ') && digits(11, 2) && s[13] == ':')
    return true;
  if (digits(0, 2) && s.size() > 7 && s[2] == ':' && digits(3, 2) && s[5] == ':' && digits(6, 2)) return true;
  // The day may be padded with a space, as in "Jan  5 07:10:00": day at 4 and 5, hour at 7, colon
  // at 9. The month name itself is not checked.
  return s.size() > 9 && is_upper(s[0]) && s[3] == ' ' && (s[4] == ' ' || is_digit(s[4])) && is_digit(s[5]) &&
         s[6] == ' ' && digits(7, 2) && s[9] == ':';
}

// "INFO", "[WARN]", "ERROR:" and the like at a line's start.
bool starts_with_level(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  // WARNING must stay ahead of WARN: the first matching prefix decides, and WARN would leave "ING"
  // and reject the line.
  static constexpr std::array<std::string_view, 9> kLevels = {"TRACE", "DEBUG", "INFO",  "NOTICE",  "WARNING",
                                                              "WARN",  "ERROR", "FATAL", "CRITICAL"};
  for (const std::string_view level : kLevels) {
    if (!s.starts_with(level)) continue;
    const std::string_view rest = s.substr(level.size());
    return rest.empty() || rest[0] == ':' || rest[0] == ']' || rest[0] == ' ' || rest[0] == '\t';
  }
  return false;
}

bool is_test_or_build_line(std::string_view s) {
  static constexpr std::array<std::string_view, 24> kStarts = {
      "[==========]", "[----------]", "[ RUN      ]", "[       OK ]", "[  PASSED  ]", "[  FAILED  ]",
      "[  SKIPPED ]", "=== RUN",      "--- PASS",     "--- FAIL",     "--- SKIP",     "ok  \t",
      "FAIL\t",       "PASS",         "FAIL ",        "test result:", "Test #",       "Test Suites:",
      "Tests:",       "collected ",   "Ran ",         "make[",        "ninja: ",      "Traceback ("};
  for (const std::string_view start : kStarts)
    if (s.starts_with(start)) return true;
  // The clamp turns npos into an empty view; substr would throw on npos.
  const std::string_view trimmed = s.substr(std::min(s.find_first_not_of(' '), s.size()));
  // CTest's "Start  1: name" and "1/9 Test  #1: name ...   Passed"; ninja's "[3/120] Building ...".
  if (trimmed.starts_with("Start ") && trimmed.find(": ") != std::string_view::npos) return true;
  if (trimmed.find(" Test ") != std::string_view::npos && trimmed.find('#') != std::string_view::npos)
    return true;
  if (s.starts_with('[') && s.size() > 3 && is_digit(s[1])) {
    const std::size_t slash = s.find('/');
    const std::size_t close = s.find(']');
    // The slash must lie inside the brackets: "[3/120] x" passes, "[1] a/b" does not.
    if (slash != std::string_view::npos && close != std::string_view::npos && slash < close) return true;
  }
  // cargo test's "test name ... ok", pytest's "==== 3 passed in 0.1s ====".
  if (s.starts_with("test ") && (s.ends_with(" ok") || s.ends_with(" FAILED") || s.ends_with(" ignored")))
    return true;
  if (s.starts_with("====") &&
      (s.find(" passed") != std::string_view::npos || s.find(" failed") != std::string_view::npos ||
       s.find("test session starts") != std::string_view::npos ||
       s.find("FAILURES") != std::string_view::npos))
    return true;
  // A compiler's "file:12:5: error: ..." or "warning: ...".
  return s.find(": error: ") != std::string_view::npos || s.find(": warning: ") != std::string_view::npos;
}

bool is_log_line(std::string_view body) {
  return starts_with_timestamp(body) || starts_with_level(body) || is_test_or_build_line(body);
}

// Counts log lines among the non-blank lines of `text` from `begin`, up to `limit` of them; returns the
// offset where it stopped.
std::size_t sample(std::string_view text, std::size_t begin, std::size_t limit, std::size_t& sampled,
                   std::size_t& matched) {
  LineReader lines(text.substr(begin));
  for (std::size_t seen = 0; !lines.done() && seen < limit;) {
    const std::string_view body = lines.next().body;
    if (is_blank(body)) continue;
    // Blank lines do not use up the limit.
    ++seen;
    ++sampled;
    if (is_log_line(body)) ++matched;
  }
  // The reader counts from `begin`, so its offset is shifted back to one in `text`.
  return begin + lines.offset();
}

// Offset of the line `count` lines before the end of `text` (0 when there are fewer).
std::size_t last_lines_begin(std::string_view text, std::size_t count) {
  // A final line break ends the last line and must not count as a further empty one.
  std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  for (std::size_t n = 0; n < count; ++n) {
    // With end at 0, end - 1 would wrap around and rfind would search the whole text.
    if (end == 0) return 0;
    const std::size_t nl = text.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return 0;
    end = nl;
  }
  // `end` is now the line break before the wanted line. For "a\nb\nc\n" and count 2 it goes 5, 3,
  // 1, giving 2, the start of "b".
  return end + 1;
}

}  // namespace

bool looks_like_log(std::string_view text) {
  std::size_t sampled = 0, matched = 0;
  const std::size_t head_end = sample(text, 0, kSampleLines, sampled, matched);
  // The last lines too, where a test run puts its summary.
  const std::size_t tail_begin = std::max(head_end, last_lines_begin(text, kSampleLines));
  // Starting no earlier than head_end keeps lines from being counted twice: of 50 non-blank lines
  // the head takes 40 and this pass the last 10. If the head reached the end, it adds nothing.
  sample(text, tail_begin, kSampleLines, sampled, matched);
  // One match in ten is enough, so 80 sampled lines need 8; the floor of two stops a single chance
  // match from deciding a short text.
  return matched >= 2 && matched * 10 >= sampled;
}

bool looks_like_json(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  // The two ends need not pair up, since in JSON lines they belong to different values, such as
  // "[1]" first and "{}" last.
  return (text[first] == '{' || text[first] == '[') && (text[last] == '}' || text[last] == ']');
}

}  // namespace varnhold::shorten::detail
