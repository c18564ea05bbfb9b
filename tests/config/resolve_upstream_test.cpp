// Selecting the remote upstream for a model.

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace varnhold::config {
namespace {

// Loads a config from YAML and checks which url, API key and user agent a model name leads to. A
// name is looked up in the model lists of the upstream entries. When none has it, the API's
// default url is used without key or user agent. There is one lookup for each of the two APIs, and
// both work on the same loaded config.
TEST(ResolveUpstream, PicksTheEntryListingTheModelExactly) {
  auto config = Config::from_yaml(
      "server: {upstream_url: 'https://default.example/v1'}\n"
      "upstreams:\n"
      "  - {name: a, url: 'https://a.example/v1', api_key: ka, user_agent: ua, models: [alpha, Beta]}\n"
      "  - {name: b, url: 'https://b.example/v1', api_key: kb, models: [beta]}\n");
  // The loops below use the config through `->`, so a failed load has to end the test here.
  ASSERT_TRUE(config.has_value()) << config.error().diagnostic();
  const struct {
    std::string_view model;
    UpstreamSelection expected;
  } cases[] = {
      {"alpha", {"https://a.example/v1", "ka", "ua"}},
      {"Beta", {"https://a.example/v1", "ka", "ua"}},
      {"beta", {"https://b.example/v1", "kb", std::nullopt}},  // case counts
      {"ALPHA", {"https://default.example/v1", std::nullopt, std::nullopt}},
      {" alpha", {"https://default.example/v1", std::nullopt, std::nullopt}},  // no trimming
      {"", {"https://default.example/v1", std::nullopt, std::nullopt}},
  };
  for (const auto& [model, expected] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(config->resolve_upstream(model), expected);
  }
}

TEST(ResolveUpstream, WithoutEntriesUsesTheBuiltInDefault) {
  auto config = Config::from_yaml("{}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->resolve_upstream("gpt-4o"),
            (UpstreamSelection{"https://api.openai.com/v1", std::nullopt, std::nullopt}));
  // The two built-in urls differ in form: this one has no `/v1` at its end.
  EXPECT_EQ(config->resolve_anthropic_upstream("claude-x"),
            (UpstreamSelection{"https://api.anthropic.com", std::nullopt, std::nullopt}));
}

// Each API looks only at its own entries: a name served by the other API's entry falls to the
// API's default, and one name may be served by one entry of each API.
TEST(ResolveUpstream, SelectsAmongEntriesOfTheRequestsApiOnly) {
  // Entry `o` has no `api` key and so belongs to the first API, while `a` names the other one.
  // Both list `shared`, which is allowed because they serve different APIs.
  auto config = Config::from_yaml(
      "server: {upstream_url: 'https://default.example/v1', anthropic_upstream_url: 'https://ant.example'}\n"
      "upstreams:\n"
      "  - {name: o, url: 'https://o.example/v1', api_key: ko, models: [shared, gpt]}\n"
      "  - {name: a, api: anthropic, url: 'https://a.example', api_key: ka, models: [shared, claude]}\n");
  ASSERT_TRUE(config.has_value()) << config.error().diagnostic();
  const struct {
    std::string_view model;
    UpstreamSelection openai;
    UpstreamSelection anthropic;
  } cases[] = {
      {"shared", {"https://o.example/v1", "ko", std::nullopt}, {"https://a.example", "ka", std::nullopt}},
      {"gpt", {"https://o.example/v1", "ko", std::nullopt}, {"https://ant.example", std::nullopt, std::nullopt}},
      {"claude", {"https://default.example/v1", std::nullopt, std::nullopt}, {"https://a.example", "ka", std::nullopt}},
  };
  for (const auto& [model, openai, anthropic] : cases) {
    SCOPED_TRACE(model);
    // Both lookups run for the same name, so each row also shows that an entry of one API stays
    // hidden from the other: `gpt` gives the entry here and the default below.
    EXPECT_EQ(config->resolve_upstream(model), openai);
    EXPECT_EQ(config->resolve_anthropic_upstream(model), anthropic);
  }
}

}  // namespace
}  // namespace varnhold::config
