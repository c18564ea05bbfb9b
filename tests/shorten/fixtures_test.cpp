// Real tool outputs made on this machine against their expected shortened texts (default limits).
// Each fixture is <name>.txt with <name>.expected.txt; an expected text equal to the input means the
// output is left as it was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shorten/shorten.hpp"

namespace varnhold::shorten {
namespace {

std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
  if (root == nullptr) return {};
  std::ifstream in(std::string(root) + "/tests/shorten/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  const char* name;
  std::optional<Kind> kind;  // nothing: left alone
};

class Fixture : public testing::TestWithParam<Case> {};

TEST_P(Fixture, ShortensToTheExpectedText) {
  if (std::getenv("VARNHOLD_SOURCE_DIR") == nullptr) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  const Case& c = GetParam();
  const std::string input = read_fixture(std::string(c.name) + ".txt");
  const std::string expected = read_fixture(std::string(c.name) + ".expected.txt");
  ASSERT_FALSE(input.empty());
  ASSERT_FALSE(expected.empty());

  const auto result = shorten(input, Limits{});
  if (!c.kind) {
    EXPECT_EQ(expected, input) << "a fixture left alone expects its input back";
    EXPECT_FALSE(result.has_value()) << result->text;
    return;
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, *c.kind);
  EXPECT_EQ(result->text, expected);
  EXPECT_EQ(shorten(input, Limits{})->text, result->text);
}

INSTANTIATE_TEST_SUITE_P(RealOutputs, Fixture,
                         testing::Values(Case{"ls_la_etc", Kind::Listing}, Case{"find_src", Kind::Listing},
                                         Case{"tree_src", Kind::Listing}, Case{"git_status", Kind::Listing},
                                         Case{"git_diff", Kind::Diff}, Case{"git_log_p", Kind::Diff},
                                         Case{"cat_source", Kind::FileContents},
                                         Case{"read_numbered", Kind::FileContents},
                                         Case{"test_log", std::nullopt}, Case{"json", std::nullopt}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace varnhold::shorten
