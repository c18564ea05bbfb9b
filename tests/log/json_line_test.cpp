// JSON log lines read back with RapidJSON: their keys, request fields and string escaping.

#include "log/json_line.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>

#include "log/fixed_time.hpp"

namespace varnhold::log {
namespace {

// Parses one line strictly (valid UTF-8 required); fails the test when it is not one object
// followed by a single newline.
rapidjson::Document parse_line(const std::string& line) {
  EXPECT_TRUE(line.ends_with("}\n")) << line;
  // The first newline must also be the last character. A raw newline from a message would appear
  // earlier and split the entry in two for a reader that works line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
                                    << doc.GetErrorOffset() << ": " << line;
  // GetObject asserts on any other type, so a failed parse becomes an empty object and keys can
  // still return a list. The failure itself has been recorded above.
  if (!doc.IsObject()) doc.SetObject();
  return doc;
}

// RapidJSON keeps members in the order they were read, so comparing this list checks the order of
// the keys as well as their presence.
std::vector<std::string> keys(const rapidjson::Document& doc) {
  std::vector<std::string> out;
  for (const auto& member : doc.GetObject()) out.emplace_back(member.name.GetString());
  return out;
}

TEST(JsonLine, CarriesTheBaseKeysAndEveryGivenRequestField) {
  // Every field is set, so the key list below is the complete one: five base keys followed by the
  // eight request fields.
  const RequestFields fields{.request_id = "req-1",
                             .api = "chat",
                             .route = "local",
                             .model = "qwen",
                             .intent = "SHELL",
                             .confidence = 0.8,
                             .status = 200,
                             .elapsed_ms = 1234.5};
  const auto doc = parse_line(
      format_json_line({kTime, Level::Warn, 7, "varnhold::server", "Stream complete (bytes=4711)", &fields}));
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"ts", "level", "thread", "target", "message", "request_id", "api",
                                                 "route", "model", "intent", "confidence", "status", "elapsed_ms"}));
  EXPECT_STREQ(doc["ts"].GetString(), "2025-01-31T09:05:00.123456Z");
  EXPECT_STREQ(doc["level"].GetString(), "WARN");
  EXPECT_EQ(doc["thread"].GetUint(), 7u);
  EXPECT_STREQ(doc["target"].GetString(), "varnhold::server");
  EXPECT_STREQ(doc["message"].GetString(), "Stream complete (bytes=4711)");
  EXPECT_STREQ(doc["request_id"].GetString(), "req-1");
  EXPECT_STREQ(doc["api"].GetString(), "chat");
  EXPECT_STREQ(doc["route"].GetString(), "local");
  EXPECT_STREQ(doc["model"].GetString(), "qwen");
  EXPECT_STREQ(doc["intent"].GetString(), "SHELL");
  // Exact equality requires that the digits written read back as the same double; output cut to a
  // few decimals would pass for 0.8 but not in general.
  EXPECT_EQ(doc["confidence"].GetDouble(), 0.8);
  // Status must be a JSON number, not a string. ASSERT stops the test here because GetUint on
  // another type would itself assert.
  ASSERT_TRUE(doc["status"].IsUint());
  EXPECT_EQ(doc["status"].GetUint(), 200u);
  EXPECT_EQ(doc["elapsed_ms"].GetDouble(), 1234.5);
}

TEST(JsonLine, LeavesOutWhatIsNotGiven) {
  const RequestFields some{.request_id = "abc", .model = "gpt-4o", .status = 502};
  const RequestFields none{};
  struct Case {
    const RequestFields* fields;
    // When false, request_id is left out even if the fields carry one; the other fields are
    // unaffected.
    bool include_request_id;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> base = {"ts", "level", "thread", "target", "message"};
  // Extra keys go after the base ones, so each case also states that request fields follow the
  // message.
  auto with = [&](std::initializer_list<std::string> extra) {
    auto all = base;
    all.insert(all.end(), extra);
    return all;
  };
  // A null pointer and a fields object with nothing set must give the same line. The last two
  // cases share one object and differ only in the flag, so request_id alone may disappear.
  const Case cases[] = {
      {nullptr, true, base},
      {&none, true, base},
      {&some, true, with({"request_id", "model", "status"})},
      {&some, false, with({"model", "status"})},
  };
  for (const auto& c : cases) {
    const auto doc = parse_line(format_json_line({kTime, Level::Info, 1, "varnhold", "m", c.fields, c.include_request_id}));
    EXPECT_EQ(keys(doc), c.keys);
  }
}

TEST(JsonLine, NumbersThatAreNotFiniteBecomeNull) {
  // JSON has no notation for NaN or infinity, and writing them as they print would make the whole
  // line unparsable. The keys stay with a null value, which keeps them distinct from fields that
  // were not given.
  const RequestFields fields{.confidence = NAN, .elapsed_ms = INFINITY};
  const auto doc = parse_line(format_json_line({kTime, Level::Error, 1, "varnhold", "m", &fields}));
  EXPECT_TRUE(doc["confidence"].IsNull());
  EXPECT_TRUE(doc["elapsed_ms"].IsNull());
  EXPECT_STREQ(doc["level"].GetString(), "ERROR");
}

TEST(JsonLine, EscapesControlCharactersAndReplacesInvalidUtf8) {
  struct Case {
    std::string text;
    std::string decoded;  // what a JSON reader gets back
  };
  // U+FFFD, the Unicode replacement character, encoded in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  // The count of replacements matters. In E0 80 AF the second byte can never follow E0, so each of
  // the three bytes gets its own; E2 82 is a valid start that merely ends early, so it gets one.
  // The explicit length 18 keeps the text after the embedded nul, and the literal before "A" is
  // split because the hex escape would otherwise swallow the letter.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"line\nfeed\r\ttab\b\f", "line\nfeed\r\ttab\b\f"},
      {std::string("nul\0one\x01 esc\x1b del\x7f", 18), std::string("nul\0one\x01 esc\x1b del\x7f", 18)},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // é € 😀
      {"lone \x80 continuation", "lone " + fffd + " continuation"},
      {"bad lead \xFF\xFE", "bad lead " + fffd + fffd},
      {"overlong \xC0\xAF", "overlong " + fffd + fffd},
      {"overlong \xE0\x80\xAF", "overlong " + fffd + fffd + fffd},
      {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
      {"beyond \xF4\x90\x80\x80", "beyond " + fffd + fffd + fffd + fffd},
      {"cut \xE2\x82", "cut " + fffd},                // one replacement for a cut sequence
      {"cut \xF0\x9F\x98 then", "cut " + fffd + " then"},
      {"\xE2\x82" "A", fffd + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out;
    append_json_string(out, c.text);
    // Unsigned, so the bytes of multi-byte characters count as 0x80 and above instead of as
    // negative values. 0x7f passes, as JSON does not require it to be escaped.
    for (unsigned char byte : out) EXPECT_GE(byte, 0x20) << "raw control byte in " << out;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(out.c_str(), out.size());
    ASSERT_FALSE(doc.HasParseError()) << out;
    ASSERT_TRUE(doc.IsString());
    // Built with the explicit length, since a decoded nul would otherwise end the string early and
    // hide whatever follows it.
    EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), c.decoded);
  }
}

}  // namespace
}  // namespace varnhold::log
