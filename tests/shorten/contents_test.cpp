// File contents: the first and last lines of each file around one marker, and the texts that are not
// file contents (logs, JSON) left alone.

#include "shorten/contents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shorten/shorten.hpp"

namespace varnhold::shorten {
namespace {

// Lines "<prefix><first>" to "<prefix><last>", each ending in a line break.
std::string numbered_lines(int first, int last, const std::string& prefix) {
  std::string text;
  for (int i = first; i <= last; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}
std::string numbered_lines(int n, const std::string& prefix) {
  return numbered_lines(1, n, prefix);
}

TEST(FileContents, KeepsTheFirstAndLastLinesAroundTheMarker) {
  const std::string text = numbered_lines(100, "some source text on line ");
  const auto result = shorten(text, Limits{.max_lines_per_file = 3});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Kind::FileContents);
  EXPECT_EQ(result->text, numbered_lines(3, "some source text on line ") +
                              "\u2026 92 lines omitted \u2026\n" +
                              numbered_lines(96, 100, "some source text on line "));
}

TEST(FileContents, CutsEachFileUnderItsOwnHeader) {
  const std::string first = numbered_lines(12, "first ");
  const std::string second = numbered_lines(4, "second ");
  const std::string text = "==> a.txt <==\n" + first + "\n==> b.txt <==\n" + second;
  // The blank line before the next header belongs to the first file and is one of its last five.
  EXPECT_EQ(detail::shorten_contents(text, Limits{.max_lines_per_file = 2}),
            "==> a.txt <==\nfirst 1\nfirst 2\n\u2026 6 lines omitted \u2026\nfirst 9\nfirst 10\nfirst "
            "11\nfirst 12\n"
            "\n==> b.txt <==\n" +
                second);
}

TEST(FileContents, KeepsLinesWhereTheMarkerWouldNotBeShorter) {
  // Seven short lines over the limit of one plus five: the marker is longer than the line it replaces.
  const std::string text = numbered_lines(7, "");
  EXPECT_EQ(detail::shorten_contents(text, Limits{.max_lines_per_file = 1}), text);
}

TEST(FileContents, KeepsALastLineWithoutLineBreak) {
  std::string text = numbered_lines(60, "a fairly long line of text number ");
  text.pop_back();
  const auto result = shorten(text, Limits{.max_lines_per_file = 1});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->text.ends_with("\na fairly long line of text number 60"));
}

TEST(FileContents, NumberedReadsAreContentsEvenWhenTheyHoldALog) {
  std::string text;
  for (int i = 1; i <= 80; ++i)
    text += "    " + std::to_string(i) + "\t[ RUN      ] Suite.Case" + std::to_string(i) + "\n";
  const auto result = shorten(text, Limits{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Kind::FileContents);
}

// Long enough to be cut as file contents, but each is left alone.
TEST(FileContents, LeavesLogsAndJsonAlone) {
  const auto repeat = [](const std::string& line, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line + std::to_string(i) + "\n";
    return text;
  };
  const std::string texts[] = {
      "[==========] Running 80 tests\n" + repeat("[ RUN      ] Suite.Case", 80) + "[  PASSED  ] 80 tests.\n",
      repeat("=== RUN   TestThing", 40) + repeat("--- PASS: TestThing", 40) + "ok  \tpkg\t0.1s\n",
      repeat("2024-05-01T12:00:00Z worker started job ", 100),
      repeat("INFO: request served in ms: ", 100),
      repeat("src/a.cpp:12:5: error: expected ';' before ", 100),
      "{\n" + repeat("  \"key\": ", 100) + "}\n",
      "[\n" + repeat("  {\"id\": 1}, ", 100) + "]\n",
  };
  for (const std::string& text : texts)
    EXPECT_FALSE(shorten(text, Limits{}).has_value()) << text.substr(0, 60);
}

TEST(FileContents, ALogLineHereAndThereDoesNotMakeALog) {
  std::string text = "ERROR: this line is in the file\n" + numbered_lines(100, "int value_");
  text += "WARN: so is this one\n";
  const auto result = shorten(text, Limits{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Kind::FileContents);
}

}  // namespace
}  // namespace varnhold::shorten
