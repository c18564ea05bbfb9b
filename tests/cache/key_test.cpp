/*
 * Checks the canonical form of a JSON body and the cache key made from it together with door,
 * target, model, credential and extra headers. The tests pull in two directions. Whatever can
 * change the answer must change the key, or one request would be served another's answer; mere
 * differences in spelling must not, or equal requests would miss each other. A body with no
 * canonical form has no key.
 */
#include "cache/key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>
#include <string>

namespace varnhold::cache {
namespace {

TEST(CanonicalBody, SortsKeysDropsWhitespaceAndKeepsNumbersAsWritten) {
  struct Case {
    const char* body;
    const char* canonical;
  };
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ 2 , { "d":null, "c":true } ] } )", R"({"a":[2,{"c":true,"d":null}],"b":1})"},
      // numbers as written: 1.0, 1e2 and -0 are not rewritten
      {R"({"t":1.0,"u":1e2,"v":-0,"w":12345678901234567890123})", R"({"t":1.0,"u":1e2,"v":-0,"w":12345678901234567890123})"},
      // stream fields go at the top level only
      {R"({"stream":true,"stream_options":{"include_usage":true},"x":{"stream":false}})", R"({"x":{"stream":false}})"},
      // one spelling of each string
      {R"({"s":"\u0041\/\u00e9"})", "{\"s\":\"A/\xc3\xa9\"}"},
      // escapes where they are needed, also inside long plain runs
      {R"({"s":"0123456789\"abc\\def\n\u0001ghijklmnop\t"})", R"({"s":"0123456789\"abc\\def\n\u0001ghijklmnop\t"})"},
      // a repeated key keeps its order
      {R"({"k":2,"a":0,"k":1})", R"({"a":0,"k":2,"k":1})"},
      {R"([3,1])", R"([3,1])"},
  };
  for (const auto& c : cases) {
    const auto out = canonical_body(c.body);
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(*out, c.canonical) << c.body;
  }
}

TEST(CanonicalBody, RejectsWhatIsNotOneJsonValue) {
  // The byte ff and the encoded surrogate ed a0 80 are not valid UTF-8. The row with a zero byte
  // gives its length, 9, since the literal would otherwise end at that byte and look like a valid
  // object. The last row is well-formed JSON, refused for its 300 levels of nesting.
  for (const std::string& body : {std::string(""), std::string("{"), std::string(R"({"a":1} x)"),
                                 std::string("{\"a\":\"\xff\"}"),
                                 std::string("{\"a\":\"\xed\xa0\x80\"}"), std::string("{\"a\":1}\0{", 9),
                                 std::string(300, '[') + std::string(300, ']')})
    EXPECT_FALSE(canonical_body(body)) << body;
}

// A chat request with every field that changes the answer; `with` swaps one value.
const std::vector<std::pair<std::string, std::string>> kFields = {
    {"model", R"("gpt-4o")"},
    {"messages", R"([{"role":"user","content":"hi"}])"},
    {"temperature", "0.2"},
    {"max_tokens", "100"},
    {"top_p", "1"},
    {"stop", R"(["x"])"},
    {"n", "1"},
    {"seed", "7"},
    {"tools", R"([{"type":"function","function":{"name":"f"}}])"},
    {"tool_choice", R"("auto")"},
    {"response_format", R"({"type":"text"})"},
    {"stream", "false"},
};

// Writes kFields in order as one object, so with("n", "2") differs from with() in that value
// alone. A name not in kFields would change nothing; the test using the variants guards against
// that by comparing each with kBody.
std::string with(std::string_view field = {}, std::string_view value = {}) {
  std::string out = "{";
  for (const auto& [name, v] : kFields) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + (name == field ? std::string(value) : v);
  }
  return out + "}";
}

// Must stay below kFields: objects at namespace scope in one file are initialised in the order
// they are defined, and with() reads that list.
const std::string kBody = with();

KeyParts base() {
  return {.door = "chat", .target = "openai", .model = "gpt-4o", .credential = "Bearer sk-one", .body = kBody,
          .extra_headers = {}};
}

TEST(MakeKey, EveryFieldThatChangesTheAnswerChangesTheKey) {
  const std::string variants[] = {
      with("messages", R"([{"role":"user","content":"hello"}])"),
      with("temperature", "0.3"),
      with("max_tokens", "101"),
      with("top_p", "0.9"),
      with("stop", R"(["y"])"),
      with("n", "2"),
      with("seed", "8"),
      with("tools", "[]"),
      with("tool_choice", R"("none")"),
      with("response_format", R"({"type":"json_object"})"),
      with("model", R"("gpt-4o-mini")"),
  };
  const auto reference = make_key(base());
  ASSERT_TRUE(reference);
  // Collects each key made so far, so a variant is compared with all earlier ones and not just
  // with the reference.
  std::set<std::string> seen{reference->hex()};
  for (const auto& body : variants) {
    ASSERT_NE(body, kBody);
    auto parts = base();
    parts.body = body;
    const auto key = make_key(parts);
    ASSERT_TRUE(key) << body;
    EXPECT_TRUE(seen.insert(key->hex()).second) << body;
  }
  // Changes the model beside the body while the body still says gpt-4o, so both places must count.
  // The other copies each vary one part in the same way.
  auto other_model = base();
  other_model.model = "gpt-4o-mini";
  auto other_key = base();
  other_key.credential = "Bearer sk-two";
  auto no_key = base();
  no_key.credential = "";
  auto other_target = base();
  other_target.target = "local";
  auto other_door = base();
  other_door.door = "responses";
  auto beta = base();
  beta.door = "messages";
  // The two copies end up differing only in the value of anthropic-beta.
  auto beta2 = beta;
  beta.extra_headers = {{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "tools-1"}};
  beta2.extra_headers = {{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "tools-2"}};
  for (const auto& parts : {other_model, other_key, no_key, other_target, other_door, beta, beta2})
    EXPECT_TRUE(seen.insert(make_key(parts)->hex()).second) << parts.door << parts.model << parts.credential;
}

TEST(MakeKey, KeyOrderWhitespaceStreamAndHeaderOrderDoNotChangeTheKey) {
  auto a = base();
  // Differs from b in key order, at the top and inside the message, in whitespace and in having a
  // stream field.
  a.body = R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,"n":1})";
  auto b = base();
  b.body = "{\n  \"model\" : \"gpt-4o\",\n  \"n\": 1,\n  \"messages\": [ {\"role\": \"user\", \"content\": \"hi\"} ]\n}";
  EXPECT_EQ(make_key(a)->hex(), make_key(b)->hex());

  a.extra_headers = {{"anthropic-version", "2023-06-01"}, {"Anthropic-Beta", "x"}};
  // Reversed order, another case in the name and a space before the value: header names compare
  // without case and values are trimmed.
  b.extra_headers = {{"anthropic-beta", " x"}, {"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(make_key(a)->hex(), make_key(b)->hex());
  b.extra_headers.push_back({"anthropic-other", ""});  // empty counts as absent
  EXPECT_EQ(make_key(a)->hex(), make_key(b)->hex());
}

TEST(MakeKey, FieldsDoNotRunIntoEachOther) {
  auto a = base();
  a.door = "chat";
  a.target = "local";
  auto b = base();
  // Both pairs run together as "chatlocal", so a key built by plain joining would be the same for
  // both.
  b.door = "chatl";
  b.target = "ocal";
  EXPECT_NE(make_key(a)->hex(), make_key(b)->hex());
}

TEST(MakeKey, NoKeyForABodyThatIsNotJson) {
  auto parts = base();
  // There is no falling back to the raw bytes.
  parts.body = "not json";
  EXPECT_FALSE(make_key(parts));
}

}  // namespace
}  // namespace varnhold::cache
