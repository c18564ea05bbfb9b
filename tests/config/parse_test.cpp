// Reading YAML into the record: value types, repeated and unknown keys, merge keys,
// required upstream keys, what the YAML library would misread refused.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "config/config.hpp"

namespace varnhold::config {
namespace {

using ::testing::HasSubstr;

Config parse_ok(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().diagnostic());
  return config ? *config : Config{};
}

ConfigError parse_error(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_FALSE(config.has_value()) << "accepted: " << yaml;
  if (config) return ConfigError::validation("accepted");
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse) << config.error().diagnostic();
  return config.error();
}

struct AcceptedCase {
  const char* yaml;
  std::function<void(const Config&)> check;
};

TEST(ConfigParse, AcceptsEveryValueFormOfEachType) {
  const AcceptedCase cases[] = {
      {"server: {upstream_timeout_secs: 0x10}",
       [](auto& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 16u); }},
      {"server: {upstream_timeout_secs: 0o17}",
       [](auto& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 15u); }},
      {"server: {upstream_timeout_secs: +7}", [](auto& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 7u); }},
      {"server: {upstream_timeout_secs: 18446744073709551615}",
       [](auto& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 18446744073709551615u); }},
      {"image_pipeline: {jpeg_quality: 100}",
       [](auto& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 100u); }},
      {"llm: {top_k: 4294967295}", [](auto& c) { EXPECT_EQ(c.llm.top_k, 4294967295u); }},
      {"routing: {confidence_threshold: 1}",
       [](auto& c) { EXPECT_EQ(c.routing.confidence_threshold, 1.0f); }},
      {"routing: {confidence_threshold: .5}",
       [](auto& c) { EXPECT_EQ(c.routing.confidence_threshold, 0.5f); }},
      {"llm: {temperature: -2.5e-1}", [](auto& c) { EXPECT_EQ(c.llm.temperature, -0.25f); }},
      {"server: {sanitize_tools: True}", [](auto& c) { EXPECT_TRUE(c.server.sanitize_tools); }},
      {"routing: {uncertain_fallback_to_remote: FALSE}",
       [](auto& c) { EXPECT_FALSE(c.routing.uncertain_fallback_to_remote); }},
      // A plain number or boolean in a string key keeps its text.
      {"llm: {model: 7}", [](auto& c) { EXPECT_EQ(c.llm.model, "7"); }},
      {"logging: {level: 'true'}", [](auto& c) { EXPECT_EQ(c.logging.level, "true"); }},
      {"logging: {file: varnhold.log}", [](auto& c) { EXPECT_EQ(c.logging.file, "varnhold.log"); }},
      {"logging: {file: null}", [](auto& c) { EXPECT_FALSE(c.logging.file.has_value()); }},
      {"logging: {file: ~}", [](auto& c) { EXPECT_FALSE(c.logging.file.has_value()); }},
      {"logging:\n  file:\n", [](auto& c) { EXPECT_FALSE(c.logging.file.has_value()); }},
      {"logging: {file: 'null'}", [](auto& c) { EXPECT_EQ(c.logging.file, "null"); }},
      {"routing: {fast_local_intents: []}",
       [](auto& c) { EXPECT_TRUE(c.routing.fast_local_intents.empty()); }},
      {"server:\n  cors_allowed_origins:\n    - \"*\"\n",
       [](auto& c) { EXPECT_EQ(c.server.cors_allowed_origins, std::vector<std::string>{"*"}); }},
      {"server: {header_timeout_secs: 1, idle_timeout_secs: 2, body_timeout_secs: 0, max_buffered_answer_mb: "
       "4}",
       [](auto& c) {
         EXPECT_EQ(c.server.header_timeout_secs, 1u);
         EXPECT_EQ(c.server.idle_timeout_secs, 2u);
         EXPECT_EQ(c.server.body_timeout_secs, 0u);
         EXPECT_EQ(c.server.max_buffered_answer_mb, 4u);
       }},
  };
  for (const auto& [yaml, check] : cases) {
    SCOPED_TRACE(yaml);
    check(parse_ok(yaml));
  }
}

struct RejectedCase {
  const char* yaml;
  const char* message;  // part of the reader's message
};

TEST(ConfigParse, RejectsValuesOfTheWrongTypeOrRange) {
  const RejectedCase cases[] = {
      {"image_pipeline: {jpeg_quality: 300}",
       "image_pipeline.jpeg_quality: invalid value: integer `300`, expected an integer from 0 to 255"},
      {"image_pipeline: {jpeg_quality: 256}", "integer `256`"},
      {"server: {upstream_timeout_secs: -1}", "invalid value: integer `-1`"},
      {"server: {upstream_timeout_secs: 1.5}", "invalid type: floating point `1.5`"},
      {"server: {upstream_timeout_secs: '10'}", "invalid type: string \"10\""},
      {"server: {upstream_timeout_secs: ten}", "invalid type: string \"ten\""},
      {"server: {upstream_timeout_secs: 18446744073709551616}", "integer `18446744073709551616`"},
      {"llm: {top_k: 4294967296}", "llm.top_k: invalid value"},
      {"server: {upstream_timeout_secs: }", "invalid type: null"},
      {"server: {sanitize_tools: yes}",
       "server.sanitize_tools: invalid type: string \"yes\", expected a boolean"},
      {"server: {sanitize_tools: 1}", "expected a boolean"},
      {"routing: {confidence_threshold: .nan}", "routing.confidence_threshold: invalid value"},
      {"routing: {confidence_threshold: .inf}", "invalid value"},
      {"routing: {confidence_threshold: 1e39}", "invalid value"},
      {"routing: {confidence_threshold: high}", "invalid type: string \"high\""},
      {"routing: {fast_local_intents: SHELL}",
       "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence"},
      {"routing: {fast_local_intents: [SHELL, [META]]}",
       "routing.fast_local_intents[1]: invalid type: a sequence"},
      {"routing: {fast_local_intents: }", "expected a sequence"},
      {"server: {bind: null}", "server.bind: invalid type: null, expected a string"},
      {"server: {bind: {host: x}}", "expected a string"},
      {"server: 5", "server: invalid type: integer `5`, expected a mapping"},
      {"server:\n", "server: invalid type: null, expected a mapping"},
      {"upstreams: {}", "upstreams: invalid type: a mapping, expected a sequence"},
      {"upstreams: [5]", "upstreams[0]: invalid type"},
      {"just text", "invalid type: string \"just text\", expected a mapping"},
      {"- a\n- b\n", "expected a mapping"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(parse_error(yaml).message(), HasSubstr(message));
  }
}

TEST(ConfigParse, ErrorsNameTheirPosition) {
  ConfigError e = parse_error("server:\n  upstream_timeout_secs: -1\n");
  EXPECT_EQ(e.message(),
            "Failed to parse configuration: server.upstream_timeout_secs: invalid value: integer `-1`, "
            "expected an integer from 0 to 18446744073709551615 at line 2 column 26");
  EXPECT_EQ(e.causes().size(), 1u);
}

TEST(ConfigParse, RejectsRepeatedKeysInAnyMapping) {
  const RejectedCase cases[] = {
      {"server: {bind: 'a:1'}\nserver: {bind: 'b:2'}\n", "duplicate key at line 2 column 1"},
      {"unknown: 1\nunknown: 2\n", "duplicate key at line 2 column 1"},
      {"llm:\n  model: a\n  model: b\n", "duplicate key at line 3 column 3"},
      {"upstreams:\n  - name: a\n    url: u\n    name: b\n", "duplicate key at line 4 column 5"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(parse_error(yaml).message(), HasSubstr(message));
  }
  EXPECT_EQ(parse_error("a: 1\na: 2\n").diagnostic(),
            R"(Parse(Error { line: 2, column: 1, message: "duplicate key" }))");
}

TEST(ConfigParse, RejectsTextThatIsNotOneYamlDocument) {
  EXPECT_THAT(parse_error("llm: {model: \"unterminated\n").message(), HasSubstr("at line 1"));
  EXPECT_THAT(parse_error("- a\nb: 1\n").message(), HasSubstr("line 2"));
  EXPECT_THAT(parse_error("server: *nowhere\n").message(), HasSubstr("alias"));
  // A second document would otherwise be dropped without a word.
  EXPECT_THAT(parse_error("llm: {model: a}\n---\nllm: {model: b}\n").message(),
              HasSubstr("more than one YAML document"));
}

TEST(ConfigParse, RejectsControlCharactersAndInvalidUtf8BeforeTheReaderSeesThem) {
  // NUL once crashed the YAML reader; invalid UTF-8 made it loop.
  EXPECT_EQ(parse_error(std::string_view("server:\n ? bd:\t\0\0\0", 18)).diagnostic(),
            R"(Parse(Error { line: 2, column: 8, message: "invalid character U+0000" }))");
  EXPECT_THAT(parse_error("llm: {model: \"a\x01\"}").message(), HasSubstr("invalid character U+0001"));
  EXPECT_THAT(parse_error("%\b s\xff\xffs").message(), HasSubstr("valid UTF-8"));
  EXPECT_TRUE(Config::from_yaml("llm:\r\n  model: \"tab\tinside\"\r\n").has_value());
}

struct PositionedCase {
  const char* yaml;
  std::size_t line;
  std::size_t column;
};

struct ModelCase {
  const char* yaml;
  const char* model;
};

// Each text is refused with `message` at the case's position.
void expect_refused(std::span<const PositionedCase> cases, std::string_view message) {
  for (const auto& [yaml, line, column] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(parse_error(yaml).message(),
                HasSubstr(fmt::format("{} at line {} column {}", message, line, column)));
  }
}

// Each text loads, with `llm.model` read as the case says.
void expect_models(std::span<const ModelCase> cases) {
  for (const auto& [yaml, model] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(parse_ok(yaml).llm.model, model);
  }
}

TEST(ConfigParse, RefusesExplicitKeysBeforeTheReaderCrashesOnThem) {
  // The first three crashed the YAML library (memory freed twice, found by fuzzing); the rest are
  // refused alike, wherever a '?' marks a key.
  const PositionedCase cases[] = {
      {"server:\n ? bd:\t ? ", 2, 2},           {"server:\n ? bd:\t- x\n", 2, 2},
      {"server:\n ? bd:\t: x\n", 2, 2},         {"? llm\n: {model: m}\n", 1, 1},
      {"llm:\n  ? model\n  : m\n", 2, 3},       {"upstreams:\n  - ? name\n    : a\n", 2, 5},
      {"server: &s\n  ? bind\n", 2, 3},         {"llm: {? model: m}\n", 1, 7},
      {"llm: {model: [?]}\n", 1, 15},           {"llm: {model: [?x]}\n", 1, 15},
      {"a: 'x?' # ? not here\n? here\n", 2, 1}, {"a: 1\n---\n?\n", 3, 1},
  };
  for (const auto& [yaml, line, column] : cases) {
    SCOPED_TRACE(yaml);
    ConfigError e = parse_error(yaml);
    EXPECT_EQ(e.diagnostic(), fmt::format(R"(Parse(Error {{ line: {}, column: {}, message: "{}" }}))", line,
                                          column, "complex mapping keys are not supported"));
  }
  // Text the reader cannot read keeps the reader's own error.
  EXPECT_THAT(parse_error("a: 'x?\n").message(), HasSubstr("at line"));
}

TEST(ConfigParse, QuestionMarksInsideValuesAndCommentsStillLoad) {
  const ModelCase cases[] = {
      {"llm:\n  model: http://h/v1?x=1&y=?\n", "http://h/v1?x=1&y=?"},
      {"llm: {model: http://h/v1?x=1}\n", "http://h/v1?x=1"},
      {"llm:\n  model: ?m\n", "?m"},
      {"llm:\n  model: is it ? yes ?\n", "is it ? yes ?"},
      {"llm:\n  model: a\n    ? b\n", "a ? b"},
      {"llm: {model: \"? x ?\"}\n", "? x ?"},
      {"llm: {model: '? x ?'}\n", "? x ?"},
      {"llm:\n  model: \"a\n    ? b\"\n", "a ? b"},
      {"llm:\n  model: |\n    ? not a key\n", "? not a key\n"},
      {"llm:\n  model: >-\n    ?\n    ? x\n", "? ? x"},
      {"# why ? because\nllm:\n  model: m # really ?\n  # ? no\n", "m"},
      {"llm: {model: &a?b m}\n", "m"},
      {"llm: {model: !!str m?}\n", "m?"},
  };
  expect_models(cases);
  Config origins = parse_ok("server: {cors_allowed_origins: [a?b, c ? d, '?']}\n");
  EXPECT_EQ(origins.server.cors_allowed_origins, (std::vector<std::string>{"a?b", "c ? d", "?"}));
}

TEST(ConfigParse, RefusesTwoEscapedQuotesInARowWhichTheReaderMisreads) {
  // The YAML library reads 'a''''b' as a''' (not a''b) and leaks memory on the way.
  const PositionedCase cases[] = {
      {"llm: {model: 'a''''b'}\n", 1, 16},
      {"llm:\n  model: 'x\n    y''''z'\n", 3, 6},
      {"'k''''': 1\n", 1, 3},
      {"llm: {model: '''''x'}\n", 1, 15},
  };
  expect_refused(cases,
                 "two escaped quotes in a row ('''') in a single-quoted string are not "
                 "supported; use a double-quoted string");
  const ModelCase accepted[] = {
      {"llm: {model: 'it''s'}\n", "it's"},
      {"llm: {model: 'a''b'' ''c'}\n", "a'b' 'c"},
      {"llm: {model: \"a''''b\"}\n", "a''''b"},
      {"llm:\n  model: a''''b\n", "a''''b"},
  };
  expect_models(accepted);
}

TEST(ConfigParse, RefusesQuotedStringsTheReaderMisreads) {
  // The YAML library moves or drops characters of these, or measures them at one length and formats
  // them at another (cutting the text short or padding it with uninitialised bytes, and leaking).
  // A lone '\' joining two lines and CRLF line ends are read right.
  const PositionedCase cases[] = {
      {"llm:\n  model: \"a\\ \n    b\"\n", 2, 12},              // escaped space at a line end
      {"llm:\n  model: \"a\\\\\\\n    b\"\n", 2, 12},           // escaped backslash, then joined lines
      {"llm:\n  model: \"a\\\\\t\n    b\"\n", 2, 12},           // escaped backslash, then a tab
      {"llm:\n  model: \"a\\\n\n\n    b\"\n", 2, 12},           // joined lines, then two blank lines
      {"llm:\n  model: ' \r\r\n\r\n\r\r\n\r\n    '\n", 2, 11},  // CR line breaks (found by fuzzing)
  };
  expect_refused(cases, "the YAML library misreads this string; write it on one line");
  const ModelCase accepted[] = {
      {"llm:\n  model: \"a\\\n    b\"\n", "ab"},
      {"llm:\n  model: \"C:\\\\dir\\\\\n    x\"\n", "C:\\dir\\ x"},
      {"llm:\n  model: \"a\\\t\n    b\"\n", "a\t b"},
      {"llm:\n  model: \"a\\\n\n    b\"\n", "a\nb"},
      {"llm:\r\n  model: 'a\r\n\r\n    b'\r\n", "a\nb"},
  };
  expect_models(accepted);
}

TEST(ConfigParse, IgnoresUnknownKeysAtEveryLevel) {
  Config plain = parse_ok("server: {bind: 'h:1'}\nupstreams:\n  - {name: a, url: u, models: [m]}\n");
  Config extra = parse_ok(
      "future_section: {x: [1, 2]}\n"
      "server: {bind: 'h:1', tls: {cert: c}}\n"
      "upstreams:\n  - {name: a, url: u, models: [m], weight: 3}\n"
      "42: number key\n");
  EXPECT_EQ(extra, plain);
}

TEST(ConfigParse, UpstreamEntriesRequireNameAndUrl) {
  const RejectedCase cases[] = {
      {"upstreams:\n  - url: u\n", "upstreams[0]: missing field `name` at line 2 column 5"},
      {"upstreams:\n  - name: a\n", "upstreams[0]: missing field `url`"},
      {"upstreams:\n  - models: [m]\n", "missing field `name`"},  // name first when both are missing
      {"upstreams:\n  - {name: a, url: u}\n  - {name: b}\n", "upstreams[1]: missing field `url`"},
      {"upstreams:\n  - {name: a, url: ~}\n", "upstreams[0].url: invalid type: null, expected a string"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(parse_error(yaml).message(), HasSubstr(message));
  }
  Config c = parse_ok("upstreams:\n  - {name: a, url: u}\n");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"a", "u", std::nullopt, std::nullopt, {}}));
}

TEST(ConfigParse, MergeKeysTakeEffectAndExplicitKeysWin) {
  Config single = parse_ok(
      "shared: &shared\n"
      "  bind: '0.0.0.0:9000'\n"
      "  upstream_timeout_secs: 5\n"
      "server:\n"
      "  <<: *shared\n"
      "  upstream_timeout_secs: 7\n");
  EXPECT_EQ(single.server.bind, "0.0.0.0:9000");       // merged key alone
  EXPECT_EQ(single.server.upstream_timeout_secs, 7u);  // explicit key wins

  // In the list form an earlier map wins over a later one.
  Config list = parse_ok(
      "a: &a {upstream_timeout_secs: 1}\n"
      "b: &b {upstream_timeout_secs: 2, bind: 'b:2'}\n"
      "server:\n"
      "  <<: [*a, *b]\n");
  EXPECT_EQ(list.server.upstream_timeout_secs, 1u);
  EXPECT_EQ(list.server.bind, "b:2");

  Config upstreams = parse_ok(
      "upstreams:\n"
      "  - &base\n"
      "    name: first\n"
      "    url: https://one.example/v1\n"
      "    api_key: k1\n"
      "    models: [m1]\n"
      "  - <<: *base\n"
      "    name: second\n"
      "    models: [m2]\n");
  ASSERT_EQ(upstreams.upstreams.size(), 2u);
  EXPECT_EQ(upstreams.upstreams[1],
            (UpstreamConfig{"second", "https://one.example/v1", "k1", std::nullopt, {"m2"}}));
}

TEST(ConfigParse, MergedValuesAreCheckedLikeWrittenOnes) {
  EXPECT_THAT(parse_error("q: &q {jpeg_quality: 300}\nimage_pipeline:\n  <<: *q\n").message(),
              HasSubstr("image_pipeline.jpeg_quality: invalid value"));
  // Plain aliases are values like any other.
  Config c = parse_ok("intents: &i [SHELL]\nrouting:\n  fast_local_intents: *i\n");
  EXPECT_EQ(c.routing.fast_local_intents, std::vector<std::string>{"SHELL"});
}

}  // namespace
}  // namespace varnhold::config
