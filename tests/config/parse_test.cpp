// Reading YAML into the record: value types, repeated and unknown keys, merge keys, anchors and
// aliases, required upstream keys, YAML forms read right and those refused.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "config/config.hpp"

namespace varnhold::config {
namespace {

using ::testing::HasSubstr;

// Feeds short YAML texts to Config::from_yaml and checks either the record that comes out or the
// error that refuses the text. Accepted texts mostly go through parse_ok, which records a failure
// and hands back a default Config when loading fails, so the test carries on. Refused texts go
// through parse_error, which also requires the error kind to be Parse. Tables pair a text with a
// check, a part of the message or an expected `llm.model`, and their loops put the text in a trace
// so that a failure names its case. The tests share no state, so their order does not matter.
Config parse_ok(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().diagnostic());
  return config ? *config : Config{};
}

ConfigError parse_error(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_FALSE(config.has_value()) << "accepted: " << yaml;
  // EXPECT_FALSE does not stop the function, and error() may only be read from a failed result. An
  // accepted text therefore leaves here with a made-up validation error, and the caller's own
  // message check runs against that.
  if (config) return ConfigError::validation("accepted");
  // A text can also be refused by later validation. Checking the kind pins the refusal to the
  // reading step, and the error is returned even if this check fails.
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse) << config.error().diagnostic();
  return config.error();
}

// The check receives a const Config, so the `auto&` lambdas in the table bind to a const record
// and can only read it.
struct AcceptedCase {
  const char* yaml;
  std::function<void(const Config&)> check;
};

// Number forms are checked by value: 0x10 is 16, 0o17 is 1 * 8 + 7 = 15, and a leading plus is
// dropped. The largest values of the 64-bit and 32-bit fields, 2^64 - 1 and 2^32 - 1, must load
// without wrapping. The floats 1, 0.5 and -0.25 have exact binary forms, so plain equality is
// enough.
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
      {"routing: {route_responses: true}", [](auto& c) { EXPECT_TRUE(c.routing.route_responses); }},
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
      {"server: {metrics: false}", [](auto& c) { EXPECT_FALSE(c.server.metrics); }},
      {"server: {observability_allow: ['10.0.0.0/8', '::1/128', 192.168.1.9]}",
       [](auto& c) {
         // The list keeps the texts as written, in their order, whether quoted or plain.
         EXPECT_EQ(c.server.observability_allow,
                   (std::vector<std::string>{"10.0.0.0/8", "::1/128", "192.168.1.9"}));
         EXPECT_EQ(c.server.observability_blocks(),
                   (std::vector<observe::Cidr>{*observe::parse_cidr("10.0.0.0/8"), *observe::parse_cidr("::1/128"),
                                               *observe::parse_cidr("192.168.1.9/32")}));
       }},
      {"ledger: {enabled: true, path: /var/lib/varnhold/usage.db, retention_days: 1}",
       [](auto& c) {
         EXPECT_TRUE(c.ledger.enabled);
         EXPECT_EQ(c.ledger.path, "/var/lib/varnhold/usage.db");
         EXPECT_EQ(c.ledger.retention_days, 1u);
       }},
      {"ledger: {path: null, retention_days: 4294967295}",
       [](auto& c) {
         // An explicit null empties the optional path, just as it does for `logging.file`, while
         // the day count beside it is still read.
         EXPECT_FALSE(c.ledger.path.has_value());
         EXPECT_EQ(c.ledger.retention_days, 4294967295u);
       }},
      {"logging: {format: json}", [](auto& c) { EXPECT_EQ(c.logging.format, "json"); }},
      {"logging: {format: Pretty}", [](auto& c) { EXPECT_EQ(c.logging.format, "Pretty"); }},
      {"server: {header_timeout_secs: 1, idle_timeout_secs: 2, body_timeout_secs: 0, max_buffered_answer_mb: 4}",
       [](auto& c) {
         EXPECT_EQ(c.server.header_timeout_secs, 1u);
         EXPECT_EQ(c.server.idle_timeout_secs, 2u);
         // Zero is a legal value here and must arrive as 0, not be replaced by a default.
         EXPECT_EQ(c.server.body_timeout_secs, 0u);
         EXPECT_EQ(c.server.max_buffered_answer_mb, 4u);
       }},
      {"server: {retries: 2, retry_on_status: [429, 503], max_retry_wait_secs: 5}\n"
       "routing: {offline_fallback_to_local: true}",
       [](auto& c) {
         EXPECT_EQ(c.server.retries, 2u);
         // The codes are 16-bit numbers and keep the order of the list. The rejected table has the
         // counterpart, 70000, which is above 65535.
         EXPECT_EQ(c.server.retry_on_status, (std::vector<std::uint16_t>{429, 503}));
         EXPECT_EQ(c.server.max_retry_wait_secs, 5u);
         EXPECT_TRUE(c.routing.offline_fallback_to_local);
       }},
      {"upstreams:\n"
       "  - {name: a, url: u, fallbacks: [b, {upstream: b, model: small}, local]}\n"
       "  - {name: b, url: v}\n",
       [](auto& c) {
         // A fallback has three written forms. A bare name fills in the upstream and leaves the
         // model unset, a mapping can add the model, and the bare word `local` sets the flag with
         // an empty upstream name.
         EXPECT_EQ(c.upstreams[0].fallbacks,
                   (std::vector<FallbackConfig>{{false, "b", std::nullopt}, {false, "b", "small"}, {true, "", std::nullopt}}));
         // Entry b has no `fallbacks` key, which gives an empty list and no error.
         EXPECT_TRUE(c.upstreams[1].fallbacks.empty());
       }},
  };
  for (const auto& [yaml, check] : cases) {
    SCOPED_TRACE(yaml);
    // The Config returned by parse_ok is a temporary that lives until the end of this statement,
    // so the reference passed to the check stays valid while it runs.
    check(parse_ok(yaml));
  }
}

// The message is matched as a substring, so a case can pin the whole text or just the part that
// matters to it. Several tests and expect_rejected share this type.
struct RejectedCase {
  const char* yaml;
  const char* message;  // part of the reader's message
};

// Limits are probed one step outside the range: 256 for an 8-bit field, 2^32 and 2^64 for the
// wider ones. 1e39 is a valid YAML number but exceeds the largest float, about 3.4e38. `yes` and a
// quoted '10' are strings, so they are refused for a boolean and an integer. The path in front of
// the message leads to the exact value, with list positions counted from 0, as in
// `retry_on_status[1]` for the second code.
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
      {"server: {retry_on_status: [429, 70000]}", "server.retry_on_status[1]: invalid value: integer `70000`"},
      {"upstreams: [{name: a, url: u, fallbacks: b}]", "upstreams[0].fallbacks: invalid type: string \"b\", expected a sequence"},
      {"upstreams: [{name: a, url: u, fallbacks: [{model: m}]}]", "upstreams[0].fallbacks[0]: missing field `upstream`"},
      {"upstreams: [{name: a, url: u, fallbacks: [[b]]}]", "upstreams[0].fallbacks[0]: invalid type: a sequence"},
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
      {"server: {metrics: 'no'}", "server.metrics: invalid type: string \"no\", expected a boolean"},
      {"server: {observability_allow: 10.0.0.0/8}",
       "server.observability_allow: invalid type: string \"10.0.0.0/8\", expected a sequence"},
      {"server: {observability_allow: [[10.0.0.0/8]]}", "server.observability_allow[0]: invalid type"},
      {"ledger: true", "ledger: invalid type: boolean `true`, expected a mapping"},
      {"ledger: {enabled: 1}", "ledger.enabled: invalid type"},
      {"ledger: {path: [a]}", "ledger.path: invalid type"},
      {"ledger: {retention_days: -1}", "ledger.retention_days: invalid value: integer `-1`"},
      {"ledger: {retention_days: 4294967296}", "ledger.retention_days: invalid value"},
      {"ledger: {retention_days: 7.5}", "ledger.retention_days: invalid type: floating point `7.5`"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    // message() is compared, not diagnostic(): it carries the key path and the position as one
    // readable line.
    EXPECT_THAT(parse_error(yaml).message(), HasSubstr(message));
  }
}

// Lines and columns count from 1, and the position is that of the value, not of its key. Here two
// spaces, the 21 letters of the key, the colon and a space take up 25 columns, so `-1` starts at
// column 26.
TEST(ConfigParse, ErrorsNameTheirPosition) {
  ConfigError e = parse_error("server:\n  upstream_timeout_secs: -1\n");
  EXPECT_EQ(e.message(),
            "Failed to parse configuration: server.upstream_timeout_secs: invalid value: integer `-1`, "
            "expected an integer from 0 to 18446744073709551615 at line 2 column 26");
  // The error must also carry exactly one cause beneath its message.
  EXPECT_EQ(e.causes().size(), 1u);
}

// The position reported is that of the second key, not the first. Keys the record does not know
// are covered too, so a repeated key is refused even where its value would have been ignored. In
// the last case the repeat is inside a list entry, whose keys start at column 5.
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
  // diagnostic() shows line, column and bare message as separate parts, whereas message() joins
  // the position onto the end of the text.
  EXPECT_EQ(parse_error("a: 1\na: 2\n").diagnostic(),
            R"(Parse(Error { line: 2, column: 1, message: "duplicate key" }))");
}

TEST(ConfigParse, RejectsTextThatIsNotOneYamlDocument) {
  EXPECT_THAT(parse_error("llm: {model: \"unterminated\n").message(), HasSubstr("at line 1"));
  // A list and a mapping cannot share one indentation level, so the error belongs to the second
  // line, where the key appears.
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
  // Being inside quotes does not excuse a raw control character: the text is checked before any
  // YAML rule is applied to it.
  EXPECT_THAT(parse_error("llm: {model: \"a\x01\"}").message(), HasSubstr("invalid character U+0001"));
  // This text holds a backspace before the bad bytes, yet the message is about UTF-8. The encoding
  // check thus has to come ahead of the one for control characters.
  EXPECT_THAT(parse_error("%\b s\xff\xffs").message(), HasSubstr("valid UTF-8"));
  // Tab, carriage return and line feed are the control characters YAML text needs, so the filter
  // has to let them through.
  EXPECT_TRUE(Config::from_yaml("llm:\r\n  model: \"tab\tinside\"\r\n").has_value());
}

// The model is compared in full, unlike the message part of RejectedCase, so stray spaces or line
// breaks in a scalar show up.
struct ModelCase {
  const char* yaml;
  const char* model;
};

// Each text is refused, with a message holding the case's text.
void expect_rejected(std::span<const RejectedCase> cases) {
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    // parse_error has already checked that the text fails with the Parse kind, so only the wording
    // is left to compare.
    EXPECT_THAT(parse_error(yaml).message(), HasSubstr(message));
  }
}

// Each text loads, with `llm.model` read as the case says.
void expect_models(std::span<const ModelCase> cases) {
  for (const auto& [yaml, model] : cases) {
    SCOPED_TRACE(yaml);
    // If the text does not load, parse_ok returns a default Config and its model is compared here,
    // which can add a second failure under the same trace.
    EXPECT_EQ(parse_ok(yaml).llm.model, model);
  }
}

// In single quotes two quotes stand for one, so `'a''''b'` gives a, two quotes, b. In double
// quotes an escaped line break joins the lines with nothing between them, and blank lines after it
// each add a line feed: one escaped break and two blank lines give a, two line feeds, b. After an
// escaped backslash the break is an ordinary one and folds to a space.
TEST(ConfigParse, ReadsFormsTheFormerYamlLibraryRefused) {
  // Valid YAML that was refused while the YAML library crashed on or misread it: explicit keys, two
  // escaped quotes in a row, escapes and blank lines at the line ends of quoted strings, CR line breaks.
  const ModelCase cases[] = {
      {"? llm\n: {model: m}\n", "m"},
      {"llm:\n  ? model\n  : m\n", "m"},
      {"llm: {? model: m}\n", "m"},
      {"a: 'x?' # ? not here\n? here\nllm: {model: m}\n", "m"},
      {"llm: {model: 'a''''b'}\n", "a''b"},
      {"llm:\n  model: 'x\n    y''''z'\n", "x y''z"},
      {"llm: {model: '''''x'}\n", "''x"},
      {"llm:\n  'mo''''del': x\n  model: m\n", "m"},
      {"llm:\n  model: \"a\\ \n    b\"\n", "a  b"},                   // escaped space at a line end
      {"llm:\n  model: \"a\\\\\\\n    b\"\n", "a\\b"},                  // escaped backslash, joined lines
      {"llm:\n  model: \"a\\\\\t\n    b\"\n", "a\\ b"},                 // escaped backslash, then a tab
      {"llm:\n  model: \"a\\\n\n\n    b\"\n", "a\n\nb"},                // joined lines, two blank lines
      {"llm:\n  model: ' \r\r\n\r\n\r\r\n\r\n    '\n", "\n\n\n\n\n"},  // CR line breaks
      {"llm:\r  model: 'a\r\r    b'\r", "a\nb"},                         // CR alone ends every line
  };
  // In the case with mixed breaks, CR alone and CR LF each count as one break, which makes six.
  // Folding drops the first and keeps the other five as line feeds, and the spaces around them are
  // stripped.
  expect_models(cases);
  // The entry mixes an explicit key with an ordinary one, and both must land in the same mapping:
  // `url` lines up with the `?`, so it continues that entry.
  Config upstream = parse_ok("upstreams:\n  - ? name\n    : a\n    url: u\n");
  // ASSERT ends the test here when the size is wrong, since the next line indexes the first entry.
  ASSERT_EQ(upstream.upstreams.size(), 1u);
  EXPECT_EQ(upstream.upstreams[0].name, "a");
  // An explicit key without a value has a null value, checked like any other.
  EXPECT_THAT(parse_error("server: &s\n  ? bind\n").message(),
              HasSubstr("server.bind: invalid type: null, expected a string"));
}

// A tab counts as one column: in the first case the space, `?`, space, `bd:`, tab and space fill
// columns 1 to 8, so the second `?` is at column 9. An unterminated quote gives two positions,
// where the string began and where the text ran out. The second-document error points into the
// second document, not at its `---` line.
TEST(ConfigParse, RefusesWhatIsNotValidYamlWithItsPosition) {
  // The first three once crashed the YAML library (found by fuzzing): a tab cannot separate these.
  const RejectedCase cases[] = {
      {"server:\n ? bd:\t ? ", "mapping keys are not allowed in this context at line 2 column 9"},
      {"server:\n ? bd:\t- x\n", "block sequence entries are not allowed in this context at line 2 column 8"},
      {"server:\n ? bd:\t: x\n", "mapping values are not allowed in this context at line 2 column 8"},
      {"llm: {model: 'unterminated\n",
       "found unexpected end of stream (while scanning a quoted scalar started at line 1 column 14) "
       "at line 2 column 1"},
      {"a: 1\n---\n?\n", "more than one YAML document in the file at line 3 column 1"},
      {"llm: {model: \"a\xc2\x80\"}\n", "control characters are not allowed at line 1 column 16"},
  };
  expect_rejected(cases);
  // Text the reader cannot read keeps the reader's own error.
  EXPECT_THAT(parse_error("a: 'x?\n").message(), HasSubstr("at line"));
}

// In the alias case `&m` is defined on the line before, so the refusal can only come from the `?`
// after the name, not from a missing anchor. Quoting the name up to the sign, as in `&a`, shows
// the user where libyaml would have cut it.
TEST(ConfigParse, RefusesQuestionMarksLibyamlWouldReadAsIndicators) {
  // libyaml ends anchor names at '?' and ':' and takes a '?' inside brackets and braces for an explicit
  // key; YAML reads all of these as part of a name or a text, so they are refused instead of misread.
  const RejectedCase cases[] = {
      {"llm: {model: &a?b m}\n", "the name of `&a` ends at '?'"},
      {"llm:\n  model: &a?b m\n", "the name of `&a` ends at '?'"},
      {"llm:\n  model: !!str &a:b m\n", "the name of `&a` ends at ':'"},
      {"m: &m x\nllm: {model: *m?}\n", "the name of `*m` ends at '?'"},
      {"llm: {model: [?x]}\n", "a '?' right before a key in brackets or braces is not supported"},
      {"llm: {?model: m}\n", "a '?' right before a key in brackets or braces is not supported"},
      {"llm: {model: [?]}\n", "did not find expected ',' or ']'"},  // libyaml's own refusal
  };
  expect_rejected(cases);
  // A '?' ending a text is no key indicator, after characters of several bytes as well.
  Config c = parse_ok("llm: {model: \xe2\x82\xac?, top_k: 7}\n");
  // The three bytes are one character, the euro sign, and the `?` after it has to stay in the
  // value.
  EXPECT_EQ(c.llm.model, "\xe2\x82\xac?");
  // Reading the next key proves that the `?` before the comma did not disturb the rest of the
  // mapping.
  EXPECT_EQ(c.llm.top_k, 7u);
  EXPECT_EQ(
      parse_error("m: &m x\nllm:\n  model: &a?b m\n").diagnostic(),
      R"(Parse(Error { line: 3, column: 10, message: "the name of `&a` ends at '?': names of anchors and )"
      R"(aliases are letters, digits, '-' and '_'" }))");
}

// What counts is where the `?` stands. Outside brackets, `?m` is plain text because no space
// follows the sign, and a `?` on a continuation line belongs to the text already begun. The block
// forms differ in their line ends: `|` keeps the final line feed, while `>-` folds its two lines
// into `? ? x` and drops it.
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
      {"llm: {model: !!str m?}\n", "m?"},
  };
  expect_models(cases);
  // A `?` within or between words is fine inside brackets, but one standing alone needs quotes:
  // the previous test shows that `[?]` is refused.
  Config origins = parse_ok("server: {cors_allowed_origins: [a?b, c ? d, '?']}\n");
  EXPECT_EQ(origins.server.cors_allowed_origins, (std::vector<std::string>{"a?b", "c ? d", "?"}));
}

// The number of backslashes before a line end decides the result. One joins the lines, so `ab` has
// no space, while two are an escaped backslash followed by an ordinary break, which folds to a
// space. A backslash before a tab keeps the tab, and the break after it still folds to a space.
// Doubled single quotes shrink only inside single quotes: in double-quoted or plain text all four
// stay.
TEST(ConfigParse, ReadsEscapedQuotesAndQuotedStringsAcrossLines) {
  // A lone '\' joining two lines and CRLF line ends.
  const ModelCase cases[] = {
      {"llm: {model: 'it''s'}\n", "it's"},
      {"llm: {model: 'a''b'' ''c'}\n", "a'b' 'c"},
      {"llm: {model: \"a''''b\"}\n", "a''''b"},
      {"llm:\n  model: a''''b\n", "a''''b"},
      {"llm:\n  model: \"a\\\n    b\"\n", "ab"},
      {"llm:\n  model: \"C:\\\\dir\\\\\n    x\"\n", "C:\\dir\\ x"},
      {"llm:\n  model: \"a\\\t\n    b\"\n", "a\t b"},
      {"llm:\n  model: \"a\\\n\n    b\"\n", "a\nb"},
      {"llm:\r\n  model: 'a\r\n\r\n    b'\r\n", "a\nb"},
  };
  expect_models(cases);
}

TEST(ConfigParse, IgnoresUnknownKeysAtEveryLevel) {
  Config plain = parse_ok("server: {bind: 'h:1'}\nupstreams:\n  - {name: a, url: u, models: [m]}\n");
  // Unknown keys are added at the top, inside `server` and inside an upstream entry, and one of
  // them is a number, which must not be refused as a key.
  Config extra = parse_ok(
      "future_section: {x: [1, 2]}\n"
      "server: {bind: 'h:1', tls: {cert: c}}\n"
      "upstreams:\n  - {name: a, url: u, models: [m], weight: 3}\n"
      "42: number key\n");
  // Comparing whole records catches an ignored key that changes some other field, which checks on
  // single fields could miss.
  EXPECT_EQ(extra, plain);
}

// A missing key has no place of its own, so the error points at the start of the entry's mapping,
// column 5 after `  - `. A key written with a null value is not missing: it is refused for its
// type, and the path then ends in `.url`.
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
  // The two required keys are enough. Everything else in the entry stays unset or empty.
  EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"a", "u", std::nullopt, std::nullopt, {}, {}}));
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
  // Both maps hold the timeout, and `*a` comes first in the list, so 1 is kept and 2 is dropped.
  EXPECT_EQ(list.server.upstream_timeout_secs, 1u);
  // Precedence is settled key by key: `*a` has no `bind`, so the one from `*b` still fills it.
  EXPECT_EQ(list.server.bind, "b:2");

  // The anchor is on a list entry, which makes the first upstream a template for the second as
  // well as an entry in its own right.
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
  // The url and key come from the template. A merge replaces whole values and does not join lists,
  // so the models are m2 alone, not m1 and m2.
  EXPECT_EQ(upstreams.upstreams[1],
            (UpstreamConfig{"second", "https://one.example/v1", "k1", std::nullopt, {"m2"}, {}}));
}

// The bad value is written under `q`, an unknown key that is ignored by itself. It is refused only
// once merged, and the path names the section that receives it.
TEST(ConfigParse, MergedValuesAreCheckedLikeWrittenOnes) {
  EXPECT_THAT(parse_error("q: &q {jpeg_quality: 300}\nimage_pipeline:\n  <<: *q\n").message(),
              HasSubstr("image_pipeline.jpeg_quality: invalid value"));
  // Plain aliases are values like any other.
  Config c = parse_ok("intents: &i [SHELL]\nrouting:\n  fast_local_intents: *i\n");
  EXPECT_EQ(c.routing.fast_local_intents, std::vector<std::string>{"SHELL"});
}

TEST(ConfigParse, MergeValuesMustBeMappings) {
  // Here the merge key comes before the explicit `bind`, and its map is written in place rather
  // than through an alias. The explicit key wins all the same, and the timeout still comes from
  // the merge.
  Config inline_map = parse_ok("server:\n  <<: {bind: 'a:1', upstream_timeout_secs: 3}\n  bind: 'b:2'\n");
  EXPECT_EQ(inline_map.server.bind, "b:2");
  EXPECT_EQ(inline_map.server.upstream_timeout_secs, 3u);
  // One wrong item spoils the whole list, even after a good `*a`. Writing `<<` twice is a repeated
  // key like any other, so several maps have to be merged through the list form.
  const RejectedCase cases[] = {
      {"server: {<<: 5}\n",
       "invalid merge key value: expected a mapping or a sequence of mappings at line 1 column 14"},
      {"s: &s 5\nserver: {<<: *s}\n", "invalid merge key value"},
      {"a: &a {bind: x}\nserver: {<<: [*a, [b]]}\n", "invalid merge key value"},
      {"a: &a {bind: x}\nserver: {<<: *a, <<: *a}\n", "duplicate key at line 2 column 18"},
  };
  expect_rejected(cases);
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(parse_ok("a: &a {bind: 'x:1'}\nserver: {'<<': *a}\n").server.bind, Config{}.server.bind);
}

// Quotes do not make a key different, so `a` and `'a'` clash. Keys that are collections are
// compared in depth: the order of a mapping's keys does not count, and an alias equals the node it
// refers to. With explicit keys the position is that of the key itself, after the `? `.
TEST(ConfigParse, RepeatedKeysAreFoundByTheirContent) {
  const RejectedCase cases[] = {
      {"a: 1\n'a': 2\n", "duplicate key at line 2 column 1"},
      {"? [x, {y: 1, z: 2}]\n: 1\n? [x, {z: 2, y: 1}]\n: 2\n", "duplicate key at line 3 column 3"},
      {"k: &k {a: [1]}\nm:\n  ? {a: [1]}\n  : 1\n  ? *k\n  : 2\n", "duplicate key at line 5 column 5"},
  };
  expect_rejected(cases);
  // Keys differ by their text, not by the number they stand for.
  EXPECT_TRUE(Config::from_yaml("a: {1: x, 01: y, 0x1: z}\n").has_value());
}

TEST(ConfigParse, RefusesAliasesThatReferToNothingOrToTheirOwnNode) {
  // The anchor is known by the time `*s` is read, but its mapping is still open, so following the
  // alias would never end. That is why the wording differs from the one for an unknown anchor
  // below.
  EXPECT_EQ(
      parse_error("server: &s {bind: *s}\n").diagnostic(),
      R"(Parse(Error { line: 1, column: 19, message: "invalid alias *s: it refers to a node that contains it" }))");
  // An anchor is visible only to what follows it, so defining `s` on the next line does not help.
  EXPECT_THAT(parse_error("server: *s\ns: &s {bind: x}\n").message(),
              HasSubstr("invalid alias *s: no anchor of that name before it at line 1 column 9"));
  // A later anchor of the same name takes over.
  EXPECT_EQ(parse_ok("a: &m x\nb: &m y\nllm: {model: *m}\n").llm.model, "y");
}

// A sequence of 99 scalars (100 nodes) and `copies` aliases of it.
std::string aliases_of_100_nodes(std::size_t copies) {
  std::string yaml = "a: &a [";
  // This leaves a comma before the closing bracket. YAML allows it in a flow sequence and adds no
  // extra item for it.
  for (int i = 0; i < 99; ++i) yaml += "x, ";
  yaml += "]\nb: [";
  for (std::size_t i = 0; i < copies; ++i) yaml += "*a, ";
  return yaml + "]\n";
}

// 100 aliases of 100 nodes make exactly 10000, which is still allowed. The nodes written out by
// hand do not count, or this text would already be over the limit. The 101st alias goes past it
// and is the one reported: `b: [` and 100 aliases of 4 characters each put it at column 405.
TEST(ConfigParse, AliasesStandForAtMost10000Nodes) {
  EXPECT_TRUE(Config::from_yaml(aliases_of_100_nodes(100)).has_value());
  EXPECT_EQ(parse_error(aliases_of_100_nodes(101)).diagnostic(),
            R"(Parse(Error { line: 2, column: 405, message: "aliases stand for more than 10000 nodes" }))");
}

TEST(ConfigParse, RefusesAnAliasBombBeforeExpandingIt) {
  // Ten levels of ten aliases each would stand for 10^10 nodes.
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level consists of ten aliases of the level before, so the text grows by one line while
  // the nodes it stands for grow tenfold.
  for (int level = 1; level <= 10; ++level) {
    yaml += fmt::format("l{}: &l{} [", level, level);
    for (int i = 0; i < 10; ++i) yaml += fmt::format("*l{}, ", level - 1);
    yaml += "]\n";
  }
  EXPECT_THAT(parse_error(yaml).message(),
              HasSubstr("aliases stand for more than 10000 nodes at line 4 column 45"));
}

TEST(ConfigParse, RefusesCollectionsNestedMoreThan1000LevelsDeep) {
  // Builds brackets nested to the given depth under one key. The mapping that holds the key is a
  // level too, so the total is depth + 1.
  auto nested = [](std::size_t depth) {
    return "deep: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(Config::from_yaml(nested(999)).has_value());  // with the top mapping, 1000 levels
  // The 1000th bracket opens level 1001. It follows the six characters of `deep: `, hence column
  // 1006: the error points at the bracket that goes too deep, not at the start of the value.
  EXPECT_EQ(
      parse_error(nested(1000)).diagnostic(),
      R"(Parse(Error { line: 1, column: 1006, message: "collections nested more than 1000 levels deep" }))");
}

}  // namespace
}  // namespace varnhold::config
