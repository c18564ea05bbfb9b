// Reading request bodies and writing them back: what survives, in which form and order.

#include <gtest/gtest.h>

#include <string>

#include "wire/json_io.hpp"
#include "wire/reader_paths.hpp"

namespace varnhold::wire {
namespace {

// Ends inside the open messages list, so whatever follows has to close both the list and the
// object.
constexpr std::string_view kHead = R"({"model":"m","messages":[)";

// A body and the one text it must turn into. Where the two are the same, the row says that the
// form is already the canonical one.
struct RoundTrip {
  const char* name;
  // May have its keys in any order and hold whitespace, nulls and escapes that the written form
  // does without.
  std::string body;
  // Compared byte for byte, so key order, number form and the whitespace inside kept values all
  // count. It also has to be a valid body, since the test reads it again.
  std::string written;
};

// Builds a request from the inside of its messages list and the keys that follow the list. The
// rest brings its own leading comma: an empty list with ,"stop":"END" gives
// {"model":"m","messages":[],"stop":"END"}. With both left empty the result is the minimal
// request.
std::string body_with(std::string_view messages, std::string_view rest = "") {
  // The view is turned into a std::string first because the pieces are joined with operator+.
  return std::string(kHead) + std::string(messages) + "]" + std::string(rest) + "}";
}

// Carries no state between rows; it only makes RoundTrip the parameter of the test.
class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

// Checks more than the written text. Writing has to settle after one pass: the output must read
// back into an equal record and then come out unchanged, or a request that passes through twice
// would differ from one that passes through once.
TEST_P(RoundTripTest, WritesTheRecordInItsCanonicalForm) {
  const RoundTrip& c = GetParam();
  const auto read = read_chat_request(c.body);
  ASSERT_TRUE(read) << read.error().message;
  // Written with the default options, so roles and other values stay as they were read.
  const std::string written = write_chat_request(*read);
  EXPECT_EQ(written, c.written);
  // What is written reads back into the same record and is written the same way again.
  const auto again = read_chat_request(written);
  ASSERT_TRUE(again) << again.error().message;
  // Catches a value that the writer puts out in a form which the reader then takes for something
  // else, such as a stop string turned into a list of one.
  EXPECT_EQ(*again, *read);
  // Equal records are not enough for floats: -0.0 and 0.0 compare equal, and only the text shows
  // whether the sign is still there.
  EXPECT_EQ(write_chat_request(*again), written);
  // Reads the original body, not the written one, through the other entry point, so odd order,
  // whitespace and escapes are met by both.
  EXPECT_EQ(detail::read_chat_request_validating(c.body), read);
}

const RoundTrip kRoundTrips[] = {
    {"MinimalRequest", R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
    // Keys the records do not model follow the modelled ones, as received and in received order; a repeated
    // one is kept each time.
    {"UnknownKeysKeptAtEveryLevel",
     R"({"frequency_penalty":0.5,"response_format":{"type":"json_object"},"model":"m","messages":[)"
     R"({"role":"user","content":[{"type":"text","text":"a","cache":1},{"type":"image_url","image_url":)"
     R"({"url":"u","size":[1,2]},"x":null}],"extra":true}],"tools":[{"type":"function","strict":true,)"
     R"("function":{"name":"f","description":"d","parameters":{},"other":"x"}}],)"
     R"("stream_options":{"include_usage":false,"more":1},"x":1,"x":2})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache":1},)"
     R"({"type":"image_url","image_url":{"url":"u","size":[1,2]},"x":null}],"extra":true}],)"
     R"("stream_options":{"include_usage":false,"more":1},"tools":[{"type":"function","function":)"
     R"({"name":"f","description":"d","parameters":{},"other":"x"},"strict":true}],)"
     R"("frequency_penalty":0.5,"response_format":{"type":"json_object"},"x":1,"x":2})"},
    {"KeptValuesAsReceived",
     "{\"model\":\"m\",\"response_format\" : { \"type\": \"json_schema\",\n  \"json_schema\": {\"name\": "
     "\"a\"} } ,"
     R"("max_completion_tokens":2048,"seed":-7,"parallel_tool_calls":false,"logit_bias":{"50256":-100},)"
     R"("n":1.50,"user":"\u00e9\/","metadata":{},"messages":[{"role":"assistant","content":null,)"
     R"("refusal":"no","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}",)"
     R"("thought":"t"},"index":0}]},{"role":"user","content":[{"type":"text","text":"t",)"
     R"("cache_control":{"type":"ephemeral"}}]}],"tools":[{"type":"function","function":{"name":"f",)"
     R"("parameters":{"type":"object"},"strict":true}}],"stream_options":{"include_usage":true,)"
     R"("include_obfuscation":false}})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
     R"("function":{"name":"f","arguments":"{}","thought":"t"},"index":0}],"refusal":"no"},{"role":"user",)"
     R"("content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}}]}],)"
     R"("stream_options":{"include_usage":true,"include_obfuscation":false},"tools":[{"type":"function",)"
     R"("function":{"name":"f","parameters":{"type":"object"},"strict":true}}],)"
     "\"response_format\":{ \"type\": \"json_schema\",\n  \"json_schema\": {\"name\": \"a\"} },"
     R"("max_completion_tokens":2048,"seed":-7,"parallel_tool_calls":false,"logit_bias":{"50256":-100},)"
     R"("n":1.50,"user":"\u00e9\/","metadata":{}})"},
    {"PartsOfOtherTypesKeptWhole",
     body_with(
         R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}},)"
         R"({ "file" : {"file_id": "f-1"}, "type" : "file" },{"type":"text","text":"t"}]},)"
         R"({"role":"assistant","content":[{"type":"refusal","refusal":"no","x":[1, 2]}]})"),
     body_with(
         R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}},)"
         R"({ "file" : {"file_id": "f-1"}, "type" : "file" },{"type":"text","text":"t"}]},)"
         R"({"role":"assistant","content":[{"type":"refusal","refusal":"no","x":[1, 2]}]})")},
    {"ToolWithoutDescriptionOrParameters",
     body_with("", R"(,"tools":[{"type":"function","function":{"name":"f"}}])"),
     body_with("", R"(,"tools":[{"type":"function","function":{"name":"f"}}])")},
    {"KeysInRecordOrder",
     R"({"stop":["x"],"tool_choice":"none","tools":[],"stream_options":{"include_usage":true},"stream":false,)"
     R"("max_tokens":7,"top_p":0.5,"temperature":1,"messages":[{"tool_calls":[{"function":{"arguments":"{}",)"
     R"("name":"f"},"type":"function","id":"c"}],"tool_call_id":"t","name":"n","content":"c",)"
     R"("role":"assistant"}],"model":"m"})",
     R"({"model":"m","messages":[{"role":"assistant","content":"c","name":"n","tool_call_id":"t",)"
     R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
     R"("temperature":1.0,"top_p":0.5,"max_tokens":7,"stream":false,"stream_options":{"include_usage":true},)"
     R"("tools":[],"tool_choice":"none","stop":["x"]})"},
    {"NullOptionalsAreNotSet",
     body_with("",
               R"(,"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,)"
               R"("tools":null,"tool_choice":null,"stop":null)"),
     R"({"model":"m","messages":[]})"},
    {"NullMessageOptionalsAreNotSet",
     body_with(R"({"role":"tool","content":"r","name":null,"tool_call_id":null,)"
               R"("tool_calls":null})"),
     body_with(R"({"role":"tool","content":"r"})")},
    {"EmptyContentWithToolCalls",
     body_with(R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function",)"
               R"("function":{"name":"f","arguments":"{\"a\":1}"}}]})"),
     body_with(R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function",)"
               R"("function":{"name":"f","arguments":"{\"a\":1}"}}]})")},
    {"AssistantWithoutContent",
     body_with(R"({"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function",)"
               R"("function":{"name":"f","arguments":"{}"}}]},{"tool_calls":[],"role":"assistant"},)"
               R"({"content":null,"role":"assistant"})"),
     body_with(
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function",)"
         R"("function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":null,"tool_calls":[]},)"
         R"({"role":"assistant","content":null})")},
    {"ContentPartsKeepTheirForm",
     body_with(
         R"({"role":"user","content":[{"text":"a","type":"text"},{"image_url":{"detail":"low","url":"u"},)"
         R"("type":"image_url"},{"type":"image_url","image_url":{"url":"v"}}]},{"role":"user","content":[]})"),
     body_with(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":)"
               R"({"url":"u","detail":"low"}},{"type":"image_url","image_url":{"url":"v"}}]},)"
               R"({"role":"user","content":[]})")},
    {"KeysOfTheOtherPartVariantAreKept",
     body_with(
         R"({"role":"user","content":[{"text":5,"type":"image_url","image_url":{"url":"u"}},)"
         R"({"image_url":{"bad":1},"type":"text","text":"x"},{"type":"text","image_url":[],"text":"y"},)"
         R"({"a":1,"text":"z","b":2,"type":"text","c":3}]})"),
     body_with(
         R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"},"text":5},)"
         R"({"type":"text","text":"x","image_url":{"bad":1}},{"type":"text","text":"y","image_url":[]},)"
         R"({"type":"text","text":"z","a":1,"b":2,"c":3}]})")},
    {"ToolChoiceAsString", body_with("", R"(,"tool_choice":"auto")"),
     body_with("", R"(,"tool_choice":"auto")")},
    {"ToolChoiceAsObject",
     body_with("", R"(,"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2})"),
     body_with("", R"(,"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2})")},
    {"StopListOfOne", body_with("", R"(,"stop":["\n"])"), body_with("", R"(,"stop":["\n"])")},
    {"StopAsString", body_with("", R"(,"stop":"END")"), body_with("", R"(,"stop":"END")")},
    {"ParametersKeptAsReceived",
     body_with(
         "",
         R"(,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
         "{ \"z\" : [1.50, 1e2, -0, 12345678901234567890123],\n\t\"a\": {\"s\": \"two  words\\u00e9\\n\"},"
         " \"b\": null, \"z\": true } }}]"),
     body_with(
         "",
         R"(,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
         R"({"z":[1.50,1e2,-0,12345678901234567890123],"a":{"s":"two  words\u00e9\n"},"b":null,"z":true}}}])")},
    {"ParametersOfEveryJsonType",
     body_with("", R"(,"tools":[{"type":"t","function":{"name":"a","description":"","parameters": null}},)"
                   R"({"type":"t","function":{"name":"b","description":"","parameters":"s p"}},)"
                   R"({"type":"t","function":{"name":"c","description":"","parameters":-2.5E+3}},)"
                   R"({"type":"t","function":{"name":"d","description":"","parameters":[ ]}}])"),
     body_with("", R"(,"tools":[{"type":"t","function":{"name":"a","description":"","parameters":null}},)"
                   R"({"type":"t","function":{"name":"b","description":"","parameters":"s p"}},)"
                   R"({"type":"t","function":{"name":"c","description":"","parameters":-2.5E+3}},)"
                   R"({"type":"t","function":{"name":"d","description":"","parameters":[]}}])")},
    {"StringsEscapedOnWriting",
     body_with("{\"role\":\"user\",\"content\":\"q\\\" b\\\\ \\/ \\b\\f\\n\\r\\t \\u0001\\u001F\\u0000 \x7f "
               "\\u00e9 \xc3\xa9 \\ud83d\\ude00\"}"),
     body_with("{\"role\":\"user\",\"content\":\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\\u0000 \x7f "
               "\xc3\xa9 \xc3\xa9 \xf0\x9f\x98\x80\"}")},
    // Plain runs longer than a word before, between and after escapes, and UTF-8 across word edges: the
    // bytes after an escape move down in the in-place copy.
    {"LongRunsAroundEscapes",
     body_with("{\"role\":\"user\",\"content\":\"0123456789abcdef\\n0123456789\\\"\\\\ab\xc3\xa9"
               "cdefgh\\u00e9ijklmnopqrstuvw\\txyz 0123456789abcdefghij\"}"),
     body_with("{\"role\":\"user\",\"content\":\"0123456789abcdef\\n0123456789\\\"\\\\ab\xc3\xa9"
               "cdefgh\xc3\xa9ijklmnopqrstuvw\\txyz 0123456789abcdefghij\"}")},
    {"FloatsInShortestForm", body_with("", R"(,"temperature":0.7,"top_p":0.1)"),
     body_with("", R"(,"temperature":0.7,"top_p":0.1)")},
    {"FloatsFromIntegersAndExponents", body_with("", R"(,"temperature":2,"top_p":1e-7)"),
     body_with("", R"(,"temperature":2.0,"top_p":1e-7)")},
    {"FloatBelowTheSmallestIsZero", body_with("", R"(,"temperature":1e-60,"top_p":-1e-60)"),
     body_with("", R"(,"temperature":0.0,"top_p":-0.0)")},
    {"LargestFloat", body_with("", R"(,"temperature":3.4028235e38)"),
     body_with("", R"(,"temperature":3.4028235e38)")},
    {"MaxTokensBounds", body_with("", R"(,"max_tokens":4294967295)"),
     body_with("", R"(,"max_tokens":4294967295)")},
    {"WhitespaceEverywhere", " \n\t{ \"model\" : \"m\" ,\r\n \"messages\" : [ ] } \n ",
     R"({"model":"m","messages":[]})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RoundTripTest, testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks into the record itself. A round trip could still pass if the reader and the writer shared
// the same mistake, for instance with two fields swapped in both.
TEST(ReadRequest, FillsEveryField) {
  const auto read = read_chat_request(
      R"({"model":"gpt","messages":[{"role":"system","content":"s"},{"role":"user","content":[)"
      R"({"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"data:x","detail":"high"}}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"i","type":"function","function":)"
      R"({"name":"f","arguments":"{}"}}]},{"role":"tool","content":"r","tool_call_id":"i","name":"f"}],)"
      R"("temperature":0.25,"top_p":1,"max_tokens":10,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["a","b"]})");
  ASSERT_TRUE(read) << read.error().message;
  const ChatCompletionRequest& r = *read;
  EXPECT_EQ(r.model, "gpt");
  // Asserted and not merely expected, since the lines that follow index into the list up to
  // element 3.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, MessageRole::System);
  // The system message has a JSON string as its content and has to be kept in that form, not as a
  // list with one text part.
  EXPECT_TRUE(r.messages[0].content.is_text());
  const auto& parts = r.messages[1].content.parts();
  // Guards the two element accesses that follow.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], ContentPart::make_text("t"));
  // The detail is set here, unlike in an image that has only a URL, so both members of ImageUrl
  // are checked.
  EXPECT_EQ(parts[1], ContentPart::make_image(ImageUrl{"data:x", "high"}));
  // The calls are optional; without this assertion the arrow would be used on an empty optional.
  ASSERT_TRUE(r.messages[2].tool_calls);
  // The inner braces fill the function's name and arguments. The arguments stay a string that
  // happens to hold JSON and are not parsed.
  EXPECT_EQ(r.messages[2].tool_calls->at(0), (ToolCall{"i", "function", {"f", "{}"}}));
  EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
  EXPECT_EQ(r.messages[3].tool_call_id, "i");
  EXPECT_EQ(r.messages[3].name, "f");
  // A quarter has an exact binary form, so comparing with == is sound and rounding plays no part.
  EXPECT_EQ(r.temperature, 0.25f);
  // The body has the integer 1, which is accepted for a float field.
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_EQ(r.max_tokens, 10u);
  EXPECT_EQ(r.stream, true);
  EXPECT_EQ(r.stream_options, StreamOptions{true});
  ASSERT_TRUE(r.tools);
  // Parameters are held as JSON text, so they are compared as text and not member by member.
  EXPECT_EQ(r.tools->at(0).function.parameters.text, R"({"type":"object"})");
  ASSERT_TRUE(r.tool_choice);
  // The variant tells the two forms of tool_choice apart: a string such as "auto", or an object.
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma between the template arguments.
  EXPECT_EQ(r.tool_choice->value,
            (std::variant<std::string, ToolChoiceObject>(ToolChoiceObject{"function", {"f"}})));
  // The list form holds both strings in order; a single string would be the other form of Stop.
  EXPECT_EQ(r.stop, (Stop{std::vector<std::string>{"a", "b"}}));
}

// The change of role belongs to the writer and happens only when local is set. The record keeps
// what the client sent, so one record can be written in either way without being read again.
TEST(WriteRequest, DeveloperMessagesAreSystemMessagesForTheLocalServer) {
  const auto read = read_chat_request(
      body_with(R"({"role":"developer","content":"Be brief."},{"role":"system","content":"s"},)"
                R"({"role":"user","content":"u"})"));
  ASSERT_TRUE(read) << read.error().message;
  // Reading does not turn the role into System; code that treats both alike goes through
  // is_system_like.
  EXPECT_EQ(read->messages[0].role, MessageRole::Developer);
  EXPECT_TRUE(is_system_like(read->messages[0].role));
  EXPECT_TRUE(is_system_like(read->messages[1].role));
  EXPECT_FALSE(is_system_like(read->messages[2].role));
  EXPECT_EQ(write_chat_request(*read),
            body_with(R"({"role":"developer","content":"Be brief."},{"role":"system","content":"s"},)"
                      R"({"role":"user","content":"u"})"));
  // The developer and the system message stay two separate messages in their order: only the role
  // is replaced, and nothing is merged.
  EXPECT_EQ(write_chat_request(*read, {.local = true}),
            body_with(R"({"role":"system","content":"Be brief."},{"role":"system","content":"s"},)"
                      R"({"role":"user","content":"u"})"));
}

// The last two rows are about rounding. 16777217 lies halfway between the floats 16777216 and
// 16777218, and the tie goes to the even one, 16777216. The long decimal lies a hair above the
// middle between 1 and the next float, so it must go up. Read as a double first, it would lose
// that hair, land on the middle and then fall to 1.0, so a reader that rounds twice fails here.
TEST(ReadRequest, FloatsAreTheNearestFloatOfTheDecimal) {
  // 0.1 and 0.7 have no exact binary form: the reader must land on the float nearest to the decimal.
  for (const auto& [text, value] : {std::pair{"0.1", 0.1f},
                                    {"0.7", 0.7f},
                                    {"16777217", 16777216.0f},
                                    {"1.00000005960464477539062501", 1.00000011920928955078125f}}) {
    // The number is put into the body as text, since a C++ literal would already have been rounded
    // by the compiler.
    const auto read = read_chat_request(body_with("", std::string(R"(,"temperature":)") + text));
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->temperature, value) << text;
  }
}

// The deepest tool parameters that still pass: with the four outer levels, 124 brackets make 128.
// One more would open level 129, which is where the reader refuses a body.
TEST(ReadRequest, NestingUpTo128LevelsIsAccepted) {
  // The request, the tools list, a tool and its function make four levels above the parameters.
  const std::string nested = std::string(124, '[') + std::string(124, ']');
  // The key, the brackets and the closing braces are joined by hand because the nested part is
  // built at run time.
  const std::string body = body_with("", R"(,"tools":[{"type":"t","function":{"name":"n","description":"d",)"
                                         R"("parameters":)" +
                                             nested + "}}]");
  const auto read = read_chat_request(body);
  ASSERT_TRUE(read) << read.error().message;
  // The brackets hold no whitespace to drop, so the kept text equals what was sent.
  EXPECT_EQ(read->tools->at(0).function.parameters.text, nested);
}

}  // namespace
}  // namespace varnhold::wire
