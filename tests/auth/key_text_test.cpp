/*
 * Pins down the text form of keys and the rules around it: the base62 digits, freshly made keys,
 * which request header a key is taken from, which models a key may use on each route, and how
 * names, model lists and days are read. The header and model tests run through tables of cases and
 * put the inputs of each in the trace, so that a failure shows which row broke. No test depends on
 * another.
 */
#include "auth/key_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/key_record.hpp"

namespace varnhold::auth {
namespace {

TEST(Base62, FixedWidthBigEndianNumber) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(base62(zero), std::string(kKeyDigits, '0'));
  std::array<std::uint8_t, 32> small{};
  // The last byte is the least significant one, so 63 here is the whole number.
  small[31] = 63;  // 1*62 + 1
  EXPECT_EQ(base62(small), std::string(kKeyDigits - 2, '0') + "11");
  small[31] = 61;
  EXPECT_EQ(base62(small).back(), 'z');
  std::array<std::uint8_t, 32> top{};
  top.fill(0xff);  // 2^256 - 1 still fits in 43 digits and does not start with 0
  // 62^42 goes into 2^256 - 1 about 60 times, so the first of the 43 digits stands for 60, not 0.
  const std::string text = base62(top);
  EXPECT_EQ(text.size(), kKeyDigits);
  EXPECT_NE(text.front(), '0');
}

TEST(NewKey, PrefixedBase62AndDifferentEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto key = new_key();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), kKeyPrefix.size() + kKeyDigits);
    EXPECT_TRUE(key->starts_with("vh-"));
    // The search starts at 3 to skip "vh-", whose dash is no base62 digit.
    EXPECT_EQ(key->find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 3),
              std::string::npos);
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PresentedKey, WhereTheKeyIsTaken) {
  using K = Presented::Kind;
  using O = std::optional<std::string_view>;
  // The cases hold only views, so both long strings are named here to outlive them.
  const std::string big(kMaxKeyHeader + 1, 'a');
  const std::string bearer_big = "Bearer vh-" + std::string(kMaxKeyHeader, 'a');
  struct Case {
    O authorization, x_api_key;
    K kind;
    std::string_view key;
  };
  // An oversized header decides the result even when the other holds a usable key. Otherwise a
  // "vh-" key in x_api_key beats a foreign bearer token, but not a "vh-" one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, K::Missing, ""},
      {"Bearer vh-abc", std::nullopt, K::Key, "vh-abc"},
      {"bearer   vh-abc  ", std::nullopt, K::Key, "vh-abc"},
      {std::nullopt, " vh-abc ", K::Key, "vh-abc"},
      {"Basic dXNlcjpwdw==", std::nullopt, K::Missing, ""},
      {"Bearer ", "", K::Missing, ""},
      {"Bearer sk-upstream", "vh-abc", K::Key, "vh-abc"},  // ours wins over an upstream credential
      {"Bearer vh-one", "vh-two", K::Key, "vh-one"},
      {"Bearer sk-upstream", std::nullopt, K::Key, "sk-upstream"},  // checked, and refused, later
      {O(bearer_big), std::nullopt, K::Oversized, ""},
      {"Bearer vh-abc", O(big), K::Oversized, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.authorization.value_or("(none)").substr(0, 30) << " | "
                                    << c.x_api_key.value_or("(none)").substr(0, 30));
    const Presented p = presented_key(c.authorization, c.x_api_key);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.key, c.key);
  }
}

TEST(KeyRecordRules, ModelsAllowedPerRoute) {
  using V = std::vector<std::string>;
  struct Case {
    V models;
    const char* model;
    bool local_route;
    bool allowed;
  };
  // A listed model name counts on both routes and must match whole; "local" opens the local route
  // to any model, "*" opens both.
  const Case cases[] = {
      {{}, "gpt-4o", true, true},  // empty: the local route only
      {{}, "gpt-4o", false, false},
      {{"local"}, "anything", true, true},
      {{"local"}, "gpt-4o", false, false},
      {{"local"}, "local", false, false},  // the word is a route, not a remote model
      {{"gpt-4o"}, "gpt-4o", false, true},
      {{"gpt-4o"}, "gpt-4o-mini", false, false},
      {{"gpt-4o"}, "gpt-4o", true, true},
      {{"gpt-4o"}, "other", true, false},
      {{"*"}, "any-model", false, true},
      {{"*"}, "any-model", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " local=" << c.local_route);
    EXPECT_EQ(model_allowed(c.models, c.model, c.local_route), c.allowed);
  }
}

TEST(KeyRecordRules, NamesModelListsAndDays) {
  EXPECT_TRUE(check_name("ci-bot_2.x").has_value());
  for (const char* bad : {"", "has space", "semi;colon", "new\nline", "quote'"})
    EXPECT_FALSE(check_name(bad).has_value()) << bad;
  EXPECT_FALSE(check_name(std::string(65, 'a')).has_value());

  // Entries are trimmed and a repeat is dropped, but one empty entry refuses the whole list.
  EXPECT_EQ(parse_models("gpt-4o, local ,gpt-4o"), (std::vector<std::string>{"gpt-4o", "local"}));
  EXPECT_FALSE(parse_models("a,,b").has_value());
  EXPECT_FALSE(parse_models("").has_value());
  EXPECT_FALSE(parse_models("a\tb").has_value());

  // 2024 is a leap year, so February 29 exists; the same day in 2023 is refused below.
  const auto day = parse_day("2024-02-29");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(format_day(*day), "2024-02-29");
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024/01/01", "2024-01-01x"})
    EXPECT_FALSE(parse_day(bad).has_value()) << bad;
}

}  // namespace
}  // namespace varnhold::auth
