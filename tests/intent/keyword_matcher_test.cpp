#include "intent/keyword_matcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "intent/keyword_groups.hpp"

namespace varnhold::intent {
namespace {

// The rule spelled out: the first keyword in list order that occurs anywhere in the text.
std::optional<std::size_t> first_listed_by_search(const std::vector<std::string_view>& keywords,
                                                  std::string_view text) {
  for (std::size_t i = 0; i < keywords.size(); ++i)
    if (text.find(keywords[i]) != std::string_view::npos) return i;
  return std::nullopt;
}

std::vector<std::string_view> classifier_keywords() {
  std::vector<std::string_view> keywords;
  for (const KeywordGroup& group : keyword_groups())
    for (const std::string_view keyword : group.keywords) keywords.push_back(keyword);
  return keywords;
}

TEST(KeywordMatcher, AgreesWithSearchingEachKeywordInTurn) {
  const std::vector<std::vector<std::string_view>> lists = {
      classifier_keywords(),
      {"abc", "bcd", "ab ", "zzz"},
      {"ab", "b", "ba"},  // shorter than the usual three-byte prefix
      {"x"},
  };
  // Texts made of the keywords' own letters, so that partial and overlapping matches are common.
  const std::string alphabet = "abcdlstrun efxz\n";
  std::mt19937 random(5);
  for (const auto& keywords : lists) {
    const KeywordMatcher matcher(keywords);
    for (int round = 0; round < 3000; ++round) {
      std::string text(random() % 24, ' ');
      for (char& c : text) c = alphabet[random() % alphabet.size()];
      if (round % 3 == 0 && !keywords.empty()) {
        const std::string_view keyword = keywords[random() % keywords.size()];
        text.insert(random() % (text.size() + 1), keyword);
      }
      ASSERT_EQ(matcher.first_listed_match(text), first_listed_by_search(keywords, text)) << text;
    }
  }
}

TEST(KeywordMatcher, TextShorterThanEveryKeyword) {
  const KeywordMatcher matcher({"abc", "ab c"});
  EXPECT_FALSE(matcher.first_listed_match(""));
  EXPECT_FALSE(matcher.first_listed_match("ab"));
  EXPECT_EQ(matcher.first_listed_match("abc"), 0u);
}

}  // namespace
}  // namespace varnhold::intent
