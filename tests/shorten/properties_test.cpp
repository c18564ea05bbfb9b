// Properties of every result over many inputs made from the fixtures: never longer than the input, valid
// UTF-8 when the input is, made only of whole input lines and marker lines, the same bytes every time.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "shorten/shorten.hpp"

namespace varnhold::shorten {
namespace {

std::vector<std::string> fixtures() {
  std::vector<std::string> texts;
  const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
  if (root == nullptr) return texts;
  for (const char* name : {"ls_la_etc", "find_src", "tree_src", "git_status", "git_diff", "git_log_p",
                           "cat_source", "read_numbered", "test_log", "json"}) {
    std::ifstream in(std::string(root) + "/tests/shorten/fixtures/" + name + ".txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  return texts;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// A text made from `texts` by one of: a run of lines of one fixture, runs of two glued, a fixture cut at
// any byte, or a fixture with a few bytes (ASCII, multi-byte characters, stray bytes) put in.
std::string variant(const std::vector<std::string>& texts, std::mt19937_64& random) {
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  const std::string& a = texts[pick(texts.size())];
  const std::string& b = texts[pick(texts.size())];
  const auto lines = [&](const std::string& t) {
    const auto all = lines_of(t);
    const std::size_t from = pick(all.size()), count = pick(all.size() - from + 1);
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) (out += all[i]) += '\n';
    return out;
  };
  switch (random() % 4) {
    case 0:
      return lines(a);
    case 1:
      return lines(a) + lines(b);
    case 2:
      return a.substr(0, pick(a.size() + 1));
    default: {
      static constexpr std::string_view kBits[] = {"\n",     " ",    "\t",       "\u2026",
                                                   "\u00e9", "\xff", "\xe2\x94", "@@ -1 +1 @@\n"};
      std::string out = a;
      for (int i = 0; i < 8; ++i) out.insert(pick(out.size() + 1), kBits[pick(std::size(kBits))]);
      return out;
    }
  }
}

TEST(Properties, HoldForEveryResult) {
  const auto texts = fixtures();
  if (texts.empty()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  std::mt19937_64 random(20240531);
  int shortened = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string input = variant(texts, random);
    // Columns kept, so that every line of a result is a whole line of the input or a marker.
    const Limits limits{.max_files_in_listing = random() % 30,
                        .max_lines_per_file = random() % 60,
                        .max_diff_hunks = random() % 12,
                        .include_file_sizes = true,
                        .include_timestamps = true};
    const auto result = shorten(input, limits);
    if (!result) continue;
    ++shortened;
    SCOPED_TRACE(input.substr(0, 200));
    ASSERT_LE(result->text.size() * 5, input.size() * 4);
    if (base::is_valid_utf8(input)) {
      ASSERT_TRUE(base::is_valid_utf8(result->text));
    }
    ASSERT_EQ(shorten(input, limits)->text, result->text);
    const auto input_lines = lines_of(input);
    const std::unordered_set<std::string_view> known(input_lines.begin(), input_lines.end());
    for (const std::string_view line : lines_of(result->text))
      ASSERT_TRUE(line.starts_with("\u2026 ") || known.contains(line)) << "not an input line: " << line;
  }
  EXPECT_GT(shortened, 300) << "too few variants were shortened to say much";
}

}  // namespace
}  // namespace varnhold::shorten
