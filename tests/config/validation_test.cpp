// Validation rules, their boundaries and the order in which they are checked.

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace varnhold::config {
namespace {

// One row of the rule table. Both members are plain pointers that own nothing, which works because
// the table below fills them with string literals. googletest copies the row itself and not the
// text, so a pointer into a temporary string would dangle by the time the test runs.
struct RuleCase {
  // Sets just the keys a case is about; the valid cases show that what they leave out passes by
  // itself. Escapes are read twice, by C++ and then by YAML: "a\\tb" reaches the parser as
  // backslash and t inside double quotes, becomes a real tab there, and the expected text shows it
  // as backslash and t again.
  const char* yaml;
  // The exact detail of the broken rule, without the prefix that message() puts before it. Texts
  // are compared in full, so rewording a rule means changing its rows here too.
  const char* failure;  // nullptr: the record is valid
};

// Adds nothing to the googletest base; it supplies the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P must share. Each row runs on a new fixture object, so no state passes
// from one case to the next.
class ConfigValidation : public testing::TestWithParam<RuleCase> {};

// Runs once per row. Parsing and validation happen in the one from_yaml call, so a text that
// breaks two rules shows by its error which of them is checked first.
TEST_P(ConfigValidation, ReportsTheFirstBrokenRule) {
  const auto& [yaml, failure] = GetParam();
  auto config = Config::from_yaml(yaml);
  // Has to come before the comparisons: the last one appends failure to a std::string, which is
  // undefined for a null pointer.
  if (failure == nullptr) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a config that loaded.
    EXPECT_TRUE(config.has_value()) << config.error().diagnostic();
    return;
  }
  // ASSERT rather than EXPECT, because it ends the test here: a config that was wrongly accepted
  // has no error for the lines below to read.
  ASSERT_FALSE(config.has_value());
  // Checks the category apart from the text, so reporting a rule under another kind fails even
  // with the wording intact.
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Validation);
  EXPECT_EQ(config.error().detail(), failure);
  // For the first row this is "Invalid configuration: server.bind must not be empty". The
  // std::string is needed because two char pointers cannot be added.
  EXPECT_EQ(config.error().message(), std::string("Invalid configuration: ") + failure);
}

// Rows are named by position (/0, /1 and so on), so inserting one renumbers those after it. The
// order rows fix two chains: server.bind, observability_allow, llm.endpoint, confidence_threshold;
// and max_dimension, jpeg_quality, logging.format, retention_days, upstreams. Within an upstream
// the url is checked before its models, and those in list order: with a: [x, y] and b: [y, x], y
// is the first name met twice, so the error names y.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigValidation,
    testing::Values(
        RuleCase{"server: {bind: ''}", "server.bind must not be empty"},
        RuleCase{"server: {bind: ' '}", nullptr},  // blanks are not empty
        RuleCase{"llm: {endpoint: ''}", "llm.endpoint must not be empty"},
        RuleCase{"routing: {confidence_threshold: 0.0}", nullptr},
        RuleCase{"routing: {confidence_threshold: 1.0}", nullptr},
        RuleCase{"routing: {local_only_intents: [shell, Debug], remote_only_intents: [META]}", nullptr},
        RuleCase{"routing: {local_only_intents: [shell, coding]}",
                 "routing.local_only_intents: unknown intent \"coding\""},
        RuleCase{"routing: {remote_only_intents: [x]}", "routing.remote_only_intents: unknown intent \"x\""},
        RuleCase{"routing: {local_only_intents: [review], remote_only_intents: [REVIEW]}",
                 "routing: intent \"review\" is in both local_only_intents and remote_only_intents"},
        RuleCase{"routing: {fast_local_intents: [anything]}", nullptr},  // unchecked, as before
        RuleCase{"routing: {confidence_threshold: 1.01}",
                 "routing.confidence_threshold must be between 0.0 and 1.0"},
        RuleCase{"routing: {confidence_threshold: -0.01}",
                 "routing.confidence_threshold must be between 0.0 and 1.0"},
        RuleCase{"image_pipeline: {max_dimension: 0}", "image_pipeline.max_dimension must be greater than 0"},
        RuleCase{"image_pipeline: {max_dimension: 1}", nullptr},
        RuleCase{"image_pipeline: {jpeg_quality: 0}",
                 "image_pipeline.jpeg_quality must be between 1 and 100"},
        RuleCase{"image_pipeline: {jpeg_quality: 1}", nullptr},
        RuleCase{"image_pipeline: {jpeg_quality: 100}", nullptr},
        RuleCase{"image_pipeline: {jpeg_quality: 101}",
                 "image_pipeline.jpeg_quality must be between 1 and 100"},
        RuleCase{"image_pipeline: {jpeg_quality: 255}",
                 "image_pipeline.jpeg_quality must be between 1 and 100"},
        RuleCase{"upstreams: [{name: primary, url: ''}]", "upstreams[primary] url must not be empty"},
        RuleCase{"upstreams: [{name: a, url: u, models: [m]}, {name: b, url: v, models: [m]}]",
                 "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"upstreams: [{name: a, url: u, models: [m, m]}]",
                 "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"upstreams: [{name: a, url: u, models: [Model]}, {name: b, url: v, models: [model]}]",
                 nullptr},
        // One model name per API: the same name may be served once by each.
        RuleCase{"upstreams: [{name: a, url: u, models: [m]}, {name: b, url: v, api: anthropic, models: [m]}]",
                 nullptr},
        RuleCase{"upstreams: [{name: a, url: u, api: anthropic, models: [m]}, {name: b, url: v, api: anthropic, "
                 "models: [m]}]",
                 "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"upstreams: [{name: a, url: u, api: openai}]", nullptr},
        RuleCase{"upstreams: [{name: claude, url: u, api: claude}]",
                 "upstreams[claude] api must be openai or anthropic, not \"claude\""},
        RuleCase{"upstreams: [{name: a, url: u, api: Anthropic}]",
                 "upstreams[a] api must be openai or anthropic, not \"Anthropic\""},
        RuleCase{"upstreams: [{name: a, url: u, fallbacks: [b, local]}, {name: b, url: v, fallbacks: [a]}]", nullptr},
        RuleCase{"upstreams: [{name: a, url: u, fallbacks: [c]}, {name: b, url: v}]",
                 "upstreams[a].fallbacks: unknown upstream \"c\""},
        RuleCase{"upstreams: [{name: a, url: u, fallbacks: [{upstream: B, model: m}]}, {name: b, url: v}]",
                 "upstreams[a].fallbacks: unknown upstream \"B\""},
        RuleCase{"upstreams: [{name: a, url: u, fallbacks: [local, b]}, {name: b, url: v}]",
                 "upstreams[a].fallbacks: \"local\" must be the last entry"},
        RuleCase{"upstreams: [{name: a, url: u, fallbacks: [b]}, {name: b, url: v, api: anthropic}]",
                 "upstreams[a].fallbacks: \"b\" speaks anthropic, not openai"},
        RuleCase{"server: {retry_on_status: [400, 599]}", nullptr},
        RuleCase{"server: {retry_on_status: [429, 200]}",
                 "server.retry_on_status: 200 is not an error status (400 to 599)"},
        RuleCase{"server: {observability_allow: ['10.0.0.0/8', 'fd00::/8', '::1']}", nullptr},
        RuleCase{"server: {observability_allow: ['10.0.0.0/8', '10.0.0.0/33']}",
                 "server.observability_allow: invalid CIDR block \"10.0.0.0/33\""},
        RuleCase{"server: {observability_allow: [localhost]}",
                 "server.observability_allow: invalid CIDR block \"localhost\""},
        RuleCase{"server: {observability_allow: ['']}", "server.observability_allow: invalid CIDR block \"\""},
        RuleCase{"server: {observability_allow: [\"a\\tb\"]}",
                 "server.observability_allow: invalid CIDR block \"a\\tb\""},  // shown escaped
        RuleCase{"logging: {format: pretty}", nullptr},
        RuleCase{"logging: {format: json}", nullptr},
        RuleCase{"logging: {format: JSON}", nullptr},
        RuleCase{"logging: {format: compact}",
                 "logging.format: unknown format \"compact\" (expected pretty or json)"},
        RuleCase{"logging: {format: ''}", "logging.format: unknown format \"\" (expected pretty or json)"},
        RuleCase{"ledger: {retention_days: 0}", "ledger.retention_days must be at least 1"},
        RuleCase{"ledger: {retention_days: 1}", nullptr},
        // Order: the earlier rule wins.
        RuleCase{"server: {bind: ''}\nllm: {endpoint: ''}", "server.bind must not be empty"},
        RuleCase{"llm: {endpoint: ''}\nrouting: {confidence_threshold: 2}", "llm.endpoint must not be empty"},
        RuleCase{"image_pipeline: {max_dimension: 0, jpeg_quality: 0}",
                 "image_pipeline.max_dimension must be greater than 0"},
        RuleCase{"image_pipeline: {jpeg_quality: 0}\nupstreams: [{name: a, url: ''}]",
                 "image_pipeline.jpeg_quality must be between 1 and 100"},
        RuleCase{"server: {bind: '', observability_allow: [x]}", "server.bind must not be empty"},
        RuleCase{"server: {observability_allow: [x]}\nllm: {endpoint: ''}",
                 "server.observability_allow: invalid CIDR block \"x\""},
        RuleCase{"image_pipeline: {jpeg_quality: 0}\nlogging: {format: x}",
                 "image_pipeline.jpeg_quality must be between 1 and 100"},
        RuleCase{"logging: {format: x}\nledger: {retention_days: 0}",
                 "logging.format: unknown format \"x\" (expected pretty or json)"},
        RuleCase{"ledger: {retention_days: 0}\nupstreams: [{name: a, url: ''}]",
                 "ledger.retention_days must be at least 1"},
        // Rules 6 and 7 in one pass over the entries in file order.
        RuleCase{"upstreams: [{name: a, url: '', models: [m]}, {name: b, url: v, models: [m]}]",
                 "upstreams[a] url must not be empty"},
        RuleCase{
            "upstreams: [{name: a, url: u, models: [m]}, {name: b, url: v, models: [m]}, {name: c, url: ''}]",
            "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"upstreams: [{name: a, url: u, models: [m]}, {name: b, url: '', models: [m]}]",
                 "upstreams[b] url must not be empty"},
        RuleCase{"upstreams: [{name: a, url: u, models: [x, y]}, {name: b, url: v, models: [y, x]}]",
                 "upstreams: model 'y' is mapped to multiple upstreams"}));

}  // namespace
}  // namespace varnhold::config
