// What the reader says about bodies it refuses: the kind (not JSON, or JSON of the wrong shape), the path
// of the offending value, the message and the position.

#include <gtest/gtest.h>

#include <string>

#include "wire/json_io.hpp"
#include "wire/reader_paths.hpp"

namespace varnhold::wire {
namespace {

// One refused body with everything the reader has to say about it. The rows are compared in full,
// so a change in wording, path or position shows up as a failure.
struct Refusal {
  const char* name;
  // A std::string and not a C string, because one row carries a NUL byte inside the body and
  // others are built from long runs of brackets.
  std::string body;
  // Tells which of the two prefixes refusal_text puts in front. It follows the first fault met:
  // the row FirstFaultWins is cut off in the middle of its list and is still Data, because the
  // number under model was refused before the end was reached.
  ReadError::Kind kind;
  // For Data it begins with the path of the value and a colon, unless the fault lies in the
  // request object itself, as with a missing model. Syntax messages have no path, even when the
  // fault is deep inside a message. Lines count from 1; the column is the number of bytes read on
  // that line, so it is 0 right after a line break.
  std::string message;
};

// Short names that keep the rows of the table readable.
constexpr auto kSyntax = ReadError::Kind::Syntax;
constexpr auto kData = ReadError::Kind::Data;

// Puts the messages into a minimal request whose head is 25 bytes long, which makes the expected
// columns easy to work out. The message {"role":"user"} has 15 bytes, so its closing brace is at
// column 40. With no messages the bracket closes at column 26 and rest begins at 27: in ,"stop":5
// the number is the ninth byte and stands at column 35.
std::string with_messages(std::string_view messages, std::string_view rest = "") {
  // The rest lands after the closing bracket of the list, so a caller that adds keys has to start
  // them with a comma.
  return R"({"model":"m","messages":[)" + std::string(messages) + "]" + std::string(rest) + "}";
}

// Has no set-up of its own; each test gets one row of kRefusals as its parameter.
class RefusalTest : public testing::TestWithParam<Refusal> {};

// Each body has to fail, and fail in just the way its row says. The kind and the message are
// expected separately, so one run shows both when they are wrong.
TEST_P(RefusalTest, NamesTheFaultAndItsPlace) {
  const Refusal& c = GetParam();
  const auto read = read_chat_request(c.body);
  // The streamed text is evaluated only when the assertion fails, which is when the body was
  // accepted and *read holds a record that can be written out. The assertion also has to come
  // first because error() may be asked for only when there is no value.
  ASSERT_FALSE(read) << write_chat_request(*read);
  EXPECT_EQ(read.error().kind, c.kind);
  EXPECT_EQ(read.error().message, c.message);
  // The same body goes through a second entry point of the reader, and the whole results are
  // compared, so the two have to refuse alike.
  EXPECT_EQ(detail::read_chat_request_validating(c.body), read);
}

// The position tells how far the reader had come when it gave up. An untagged value is judged only
// once it is complete: in ObjectContentReportedAfterIt the content begins after 50 bytes and is 15
// long, so the report is at column 65, whatever was wrong inside. A wrong role is reported just
// after its string: "User" ends at column 39. A bad number such as 5 for model is reported at
// column 10, its own last byte. When adding a row, count bytes and not characters, and count the
// bytes of the decoded C++ literal.
const Refusal kRefusals[] = {
    // Missing fields: reported just after the closing brace of the object that lacks them.
    {"MissingModel", R"({"messages":[]})", kData, "missing field `model` at line 1 column 15"},
    {"MissingContent", with_messages(R"({"role":"user"})"), kData,
     "messages[0]: missing field `content` at line 1 column 40"},
    {"MissingToolName",
     with_messages("", R"(,"tools":[{"type":"function","function":{"description":"d","parameters":{}}}])"),
     kData, "tools[0].function: missing field `name` at line 1 column 101"},
    {"MissingIncludeUsage", with_messages("", R"(,"stream_options":{})"), kData,
     "stream_options: missing field `include_usage` at line 1 column 46"},
    {"MissingImageUrl", with_messages(R"({"role":"user","content":[{"type":"image_url"}]})"), kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "72"},
    // Duplicates: reported just after the repeated key, at the path of the object holding it.
    {"DuplicateModel", R"({"model":"a","model":"b","messages":[]})", kData,
     "duplicate field `model` at line 1 column 20"},
    {"NullRequiredValue", with_messages(R"({"role":null,"role":"user"})"), kData,
     "messages[0].role: invalid type: null, expected enum MessageRole at line 1 column 37"},
    {"DuplicateNullOptional", with_messages("", R"(,"temperature":null,"temperature":1)"), kData,
     "duplicate field `temperature` at line 1 column 59"},
    {"DuplicateInMessage", with_messages(R"({"role":"user","content":"a","content":"b"})"), kData,
     "messages[0]: duplicate field `content` at line 1 column 63"},
    // Untagged alternatives.
    // Only assistant messages may go without content; a null is reported where it ends, also when the role
    // that refuses it comes later.
    {"NullUserContent", with_messages(R"({"role":"user","content":null,"tool_calls":[]})"), kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "54"},
    {"NullContentBeforeToolRole", with_messages(R"({"role":"assistant"},{"content":null,"role":"tool"})"),
     kData,
     "messages[1].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "61"},
    {"NullContentWithoutRole", with_messages(R"({"content":null})"), kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "40"},
    {"MissingContentOfSystem", with_messages(R"({"role":"system","name":"n"})"), kData,
     "messages[0]: missing field `content` at line 1 column 53"},
    {"ObjectContentReportedAfterIt", with_messages(R"({"role":"user","content":{"type":"text"}})"), kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "65"},
    {"BadPartFailsTheWholeContent",
     with_messages(R"({"role":"user","content":[{"type":"text","text":5},{"type":"text","text":"b"}]})"),
     kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "103"},
    {"PartThatIsNoObject", with_messages(R"({"role":"user","content":["text"]})"), kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "58"},
    {"RepeatedPartKey", with_messages(R"({"role":"user","content":[{"text":"a","text":"b","type":"text"}]})"),
     kData,
     "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "89"},
    {"ToolChoiceNumber", with_messages("", R"(,"tool_choice":5)"), kData,
     "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
    {"ToolChoiceObjectWithoutFunction", with_messages("", R"(,"tool_choice":{"type":"function"})"), kData,
     "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
    {"ToolChoiceFunctionWithoutName", with_messages("", R"(,"tool_choice":{"type":"f","function":{}})"),
     kData, "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 67"},
    // Tagged values name the value and the accepted ones.
    {"UnknownRole", with_messages(R"({"role":"robot","content":"x"})"), kData,
     "messages[0].role: unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`, "
     "`developer` at line 1 column 40"},
    {"RoleIsCaseSensitive", with_messages(R"({"role":"User","content":"x"})"), kData,
     "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, "
     "`developer` at line 1 column 39"},
    {"PartTypeNotAString",
     with_messages(R"({"role":"user","content":"x"},{"role":"user","content":[{"type":"text","text":"a"},)"
                   R"({"type":["video"],"url":"v"}]})"),
     kData,
     "messages[1].content: data did not match any variant of untagged enum MessageContent at line 1 column "
     "137"},
    {"StopAsNumber", with_messages("", R"(,"stop":5)"), kData,
     "stop: data did not match any variant of untagged enum Stop at line 1 column 35"},
    {"StopListWithANumber", with_messages("", R"(,"stop":["a",1,"b"])"), kData,
     "stop: data did not match any variant of untagged enum Stop at line 1 column 45"},
    // Values of the wrong type or out of range: reported just after the value.
    {"ModelAsNumber", R"({"model":5,"messages":[]})", kData,
     "model: invalid type: integer `5`, expected a string at line 1 column 10"},
    {"ModelAsList", R"({"model":["a", 1],"messages":[]})", kData,
     "model: invalid type: sequence, expected a string at line 1 column 17"},
    {"MessagesNull", R"({"model":"m","messages":null})", kData,
     "messages: invalid type: null, expected a sequence at line 1 column 28"},
    {"MessageAsString", with_messages(R"("hi")"), kData,
     "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29"},
    {"BodyIsAList", "[1]", kData,
     "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 3"},
    {"StreamAsString", with_messages("", R"(,"stream":"yes")"), kData,
     "stream: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
    {"NegativeMaxTokens", with_messages("", R"(,"max_tokens":-1)"), kData,
     "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
    {"FractionalMaxTokens", with_messages("", R"(,"max_tokens":1.5)"), kData,
     "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
    {"ExponentMaxTokens", with_messages("", R"(,"max_tokens":1e3)"), kData,
     "max_tokens: invalid type: floating point `1000.0`, expected u32 at line 1 column 43"},
    {"TooLargeMaxTokens", with_messages("", R"(,"max_tokens":4294967296)"), kData,
     "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
    {"HugeMaxTokens", with_messages("", R"(,"max_tokens":100000000000000000000)"), kData,
     "max_tokens: invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 61"},
    {"QuotedMaxTokens", with_messages("", R"(,"max_tokens":"5")"), kData,
     "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 43"},
    {"TemperatureBeyondFloat", with_messages("", R"(,"temperature":-1e39)"), kData,
     "temperature: invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32 "
     "at "
     "line 1 column 46"},
    {"TemperatureAsBool", with_messages("", R"(,"temperature":true)"), kData,
     "temperature: invalid type: boolean `true`, expected f32 at line 1 column 45"},
    {"StringShownEscaped", R"({"model":"m","messages":[],"stream":"a\"b\n"})", kData,
     "stream: invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 44"},
    {"PlaceOnLaterLine", "{\n  \"model\": \"m\",\n  \"messages\": [],\n  \"top_p\": \"high\"\n}", kData,
     "top_p: invalid type: string \"high\", expected f32 at line 4 column 17"},
    {"FirstFaultWins", R"({"model":1,"messages":[)", kData,
     "model: invalid type: integer `1`, expected a string at line 1 column 10"},
    // Bodies that are not JSON.
    {"Empty", "", kSyntax, "EOF while parsing a value at line 1 column 0"},
    {"Truncated", R"({"model":"m","messages":[)", kSyntax, "EOF while parsing a list at line 1 column 25"},
    {"TruncatedAfterComma", R"({"model":"m","messages":[],)", kSyntax,
     "EOF while parsing a value at line 1 column 27"},
    {"TruncatedObject", "{\"model\":\"m\"\n", kSyntax, "EOF while parsing an object at line 2 column 0"},
    {"TruncatedString", R"({"model":"m)", kSyntax, "EOF while parsing a string at line 1 column 11"},
    {"MissingColon", R"({"model" "m"})", kSyntax, "expected `:` at line 1 column 10"},
    {"MissingComma", R"({"model":"m" "messages":[]})", kSyntax, "expected `,` or `}` at line 1 column 14"},
    {"MissingCommaInList", R"({"x":[1 2]})", kSyntax, "expected `,` or `]` at line 1 column 9"},
    {"TrailingCommaInObject", R"({"model":"m",})", kSyntax, "trailing comma at line 1 column 14"},
    {"TrailingCommaInList", R"({"x":[1,]})", kSyntax, "trailing comma at line 1 column 9"},
    {"KeyNotString", R"({model:"m"})", kSyntax, "key must be a string at line 1 column 2"},
    {"BadLiteral", R"({"model":nul})", kSyntax, "expected ident at line 1 column 13"},
    {"BadValue", R"({"model":'m'})", kSyntax, "expected value at line 1 column 10"},
    {"BadNumber", R"({"model":-x})", kSyntax, "invalid number at line 1 column 11"},
    {"NumberBeyondDouble", R"({"model":1e400})", kSyntax, "number out of range at line 1 column 14"},
    {"TrailingCharacters", R"({"model":"m","messages":[]} x)", kSyntax,
     "trailing characters at line 1 column 29"},
    {"TrailingAfterNul", std::string(R"({"model":"m","messages":[]})") + '\0' + "x", kSyntax,
     "trailing characters at line 1 column 28"},
    {"InvalidEscape", R"({"model":"\q"})", kSyntax, "invalid escape at line 1 column 12"},
    {"ControlCharacterInString", "{\"model\":\"a\tb\"}", kSyntax,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    {"ControlCharacterAfterLongRuns", "{\"model\":\"0123456789\\n0123456789abcdefghij\x01\"}", kSyntax,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 43"},
    {"UnterminatedLongString", "{\"model\":\"0123456789abcdefghij", kSyntax,
     "EOF while parsing a string at line 1 column 30"},
    {"InvalidUtf8", "{\"model\":\"a\xff\"}", kSyntax, "invalid unicode code point at line 1 column 12"},
    {"LoneLowSurrogate", R"({"model":"\udc00"})", kSyntax,
     "lone leading surrogate in hex escape at line 1 column 17"},
    {"LoneHighSurrogate", R"({"model":"\ud800x"})", kSyntax,
     "lone leading surrogate in hex escape at line 1 column 16"},
    // Deep nesting is refused as a syntax fault wherever it is, also under keys kept as received.
    {"TooDeepUnderAKeptKey",
     R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"model":"m","messages":[]})", kSyntax,
     "recursion limit exceeded at line 1 column 133"},
    {"HostileNesting", std::string(100000, '['), kSyntax, "recursion limit exceeded at line 1 column 129"},
    // Kept values are checked as closely as read ones.
    {"TooDeepInAPartKeptWhole",
     with_messages(R"({"role":"user","content":[{"type":"file","file":)" + std::string(125, '[') +
                   std::string(125, ']') + "}]}"),
     kSyntax, "recursion limit exceeded at line 1 column 197"},
    {"LoneSurrogateInAKeptValue", with_messages(R"({"role":"user","content":"x","meta":{"k":"\udc00"}})"),
     kSyntax, "lone leading surrogate in hex escape at line 1 column 74"},
    {"InvalidUtf8InAKeptKey", with_messages("", ",\"m\xc3\x28\":1"), kSyntax,
     "invalid unicode code point at line 1 column 30"},
};

// The lambda puts the row's name into the test's name in place of a number. gtest does not accept
// two rows of the same name in one suite, nor names with blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds the errors by hand, so the prefixes are checked without the reader. Clients see this
// text, and the two kinds differ in nothing but the sentence in front.
TEST(RefusalText, CarriesTheFixedPrefixOfItsKind) {
  // The message follows the colon unchanged, position included.
  EXPECT_EQ(refusal_text(ReadError{kSyntax, "expected value at line 1 column 1"}),
            "Failed to parse the request body as JSON: expected value at line 1 column 1");
  EXPECT_EQ(
      refusal_text(ReadError{kData, "missing field `model` at line 1 column 2"}),
      "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2");
}

// The counterpart of TooDeepUnderAKeptKey in the table. The request object is the first level, so
// 127 brackets bring the depth to 128, which is still accepted. With 128 brackets the last one
// opens level 129; it comes after the 5 bytes of {"x": and is refused at column 5 + 128 = 133.
// Together the two tests hold the limit from both sides.
TEST(ReadRequest, NestingJustBelowTheLimitUnderAKeptKey) {
  // The deep value comes before model and messages, so the reader has to get past it and back to
  // the first level before it meets the keys it needs. If the depth were not lowered again on
  // closing brackets, the messages list would be refused.
  const auto read = read_chat_request(R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
                                      R"(,"model":"m","messages":[]})");
  // Only acceptance is checked here; what becomes of kept values is covered by the round trips.
  EXPECT_TRUE(read) << read.error().message;
}

}  // namespace
}  // namespace varnhold::wire
