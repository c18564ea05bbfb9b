/*
 * Compares the human-readable log layout, plain and coloured, with exact expected text. Most
 * checks use one fixed instant, so the timestamp is a constant part of the expectation. The
 * coloured form is tested against the plain one by removing its escapes, and a separate pattern
 * then pins down where those escapes stand.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "log/fixed_time.hpp"

namespace varnhold::log {
namespace {

using namespace std::chrono;

// Removes complete colour sequences only, from ESC and the bracket to the final m; a lone ESC
// stays.
std::string strip_escapes(const std::string& line) {
  return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

struct LayoutCase {
  Level level;
  std::optional<unsigned> thread;
  const char* expected;
};

TEST(LineFormat, PlainLayoutPadsTheLevelAndShowsTheThreadOnlyWhenGiven) {
  // Levels are right-aligned to five characters, so INFO and WARN get a second space before them.
  // Thread numbers have at least two digits: 1 prints as 01, while 123 is not shortened.
  const LayoutCase cases[] = {
      {Level::Info, 1, "2025-01-31T09:05:00.123456Z  INFO ThreadId(01) varnhold::server: message\n"},
      {Level::Warn, 7, "2025-01-31T09:05:00.123456Z  WARN ThreadId(07) varnhold::server: message\n"},
      {Level::Error, 123, "2025-01-31T09:05:00.123456Z ERROR ThreadId(123) varnhold::server: message\n"},
      {Level::Trace, 2, "2025-01-31T09:05:00.123456Z TRACE ThreadId(02) varnhold::server: message\n"},
      {Level::Debug, std::nullopt, "2025-01-31T09:05:00.123456Z DEBUG varnhold::server: message\n"},
      {Level::Info, std::nullopt, "2025-01-31T09:05:00.123456Z  INFO varnhold::server: message\n"},
  };
  for (const auto& c : cases) {
    const LineParts parts{kTime, c.level, "varnhold::server", "message", c.thread};
    EXPECT_EQ(format_line(parts, false), c.expected);
    // Colour adds escapes and nothing else.
    const std::string coloured = format_line(parts, true);
    // Without this check, output with no colour at all would pass the comparison below.
    EXPECT_NE(coloured, c.expected);
    EXPECT_EQ(strip_escapes(coloured), c.expected);
  }
}

TEST(LineFormat, ColourMarksTheLevelNameAndResetsBeforeTheMessage) {
  // The message carries an ESC of its own, which has to come out unchanged.
  const std::string line = format_line({kTime, Level::Warn, "varnhold", "x \x1b", 3}, true);
  // The two spaces are the separator and WARN's padding; both lie outside the coloured part.
  EXPECT_TRUE(std::regex_search(line, std::regex("Z\x1b\\[0m  \x1b\\[[0-9;]+mWARN\x1b\\[0m ")));
  EXPECT_TRUE(line.ends_with("\x1b[0m x \x1b\n")) << line;
}

TEST(LineFormat, TimestampHasSixFractionDigitsAndIsUtc) {
  EXPECT_EQ(format_timestamp(Clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // The nanoseconds are cut to .999999; rounding up would carry into the next second and so into 1
  // March.
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
                             duration_cast<Clock::duration>(nanoseconds{999999999})),
            "2024-02-29T23:59:59.999999Z");
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  EXPECT_TRUE(std::regex_match(format_timestamp(Clock::now()), shape));
}

}  // namespace
}  // namespace varnhold::log
