// Bodies as real clients send them pass through whole: read and written back, they are the same JSON.
// Compared as parsed documents, since the modelled keys are written in record order.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "wire/json_io.hpp"

namespace varnhold::wire {
namespace {

// One row of the suite: a label for the test's name and the request exactly as it is handed to
// read_chat_request.
struct ClientBody {
  // Ends up in the gtest name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it must be
  // unique among the rows and hold only letters, digits and underscores.
  const char* name;
  // Copied from a constant by way of a C string, so the body would end at the first NUL byte.
  std::string body;
};

// An AI SDK (Vercel) chat call after one tool round trip: strict tool schema, usage in the stream.
const char* const kAiSdkToolRoundTrip =
    R"({"model":"gpt-4o","temperature":0,"max_tokens":1024,)"
    R"("messages":[{"role":"system","content":"You are a helpful assistant."},)"
    R"({"role":"user","content":[{"type":"text","text":"What is the weather in Berlin?"}]},)"
    R"({"role":"assistant","content":"","tool_calls":[{"id":"call_abc","type":"function",)"
    R"("function":{"name":"weather","arguments":"{\"city\":\"Berlin\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"call_abc","content":"{\"temperature\":21}"}],)"
    R"("tools":[{"type":"function","function":{"name":"weather","description":"Get the weather",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"],)"
    R"("additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"},"strict":true}}],)"
    R"("tool_choice":"auto","parallel_tool_calls":false,"seed":42,"user":"u-1","stream":true,)"
    R"("stream_options":{"include_usage":true}})";

// LangChain (ChatOpenAI) with a forced tool: Python's separators, null content beside tool calls, n.
const char* const kLangChainForcedTool =
    R"({"messages": [{"content": "You extract people.", "role": "system"}, )"
    R"({"content": "Ada Lovelace was born in 1815.", "role": "user"}, {"content": null, "role": "assistant", )"
    R"("tool_calls": [{"type": "function", "id": "call_1", "function": {"name": "Person", )"
    R"("arguments": "{\"name\": \"Ada Lovelace\", \"born\": 1815}"}}]}, )"
    R"({"content": "ok", "role": "tool", "tool_call_id": "call_1"}], "model": "gpt-4o-mini", "stream": false, )"
    R"("n": 1, "temperature": 0.7, "tools": [{"type": "function", "function": {"name": "Person", )"
    R"("description": "A person.", "parameters": {"properties": {"name": {"type": "string"}, )"
    R"("born": {"type": "integer"}}, "required": ["name", "born"], "type": "object"}}}], )"
    R"("tool_choice": {"type": "function", "function": {"name": "Person"}}, "parallel_tool_calls": false})";

// The openai SDK with structured outputs: developer prompt, parts of every kind, reasoning options.
const char* const kOpenAiStructuredOutput =
    R"({"messages":[{"role":"developer","content":"Answer in JSON."},{"role":"user","content":[)"
    R"({"type":"text","text":"Describe these."},)"
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"low"}},)"
    R"({"type":"input_audio","input_audio":{"data":"UklGR","format":"wav"}},)"
    R"({"type":"file","file":{"file_id":"file-abc"}}]}],"model":"o3-mini","max_completion_tokens":2000,)"
    R"("reasoning_effort":"low","response_format":{"type":"json_schema","json_schema":{"name":"answer",)"
    R"("strict":true,"schema":{"type":"object","properties":{"items":{"type":"array",)"
    R"("items":{"type":"string"}}},"required":["items"],"additionalProperties":false}}},"store":true,)"
    R"("metadata":{"team":"docs"},"service_tier":"auto","modalities":["text"],)"
    R"("prediction":{"type":"content","content":"x"},"logprobs":true,"top_logprobs":2,)"
    R"("frequency_penalty":0.5,"presence_penalty":-0.5,"stop":"END","top_p":0.9})";

// The openai SDK replaying refusals, with a named user and token biases.
const char* const kOpenAiRefusals =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"Help me.","name":"ann"},)"
    R"({"role":"assistant","content":null,"refusal":"I can't help with that."},)"
    R"({"role":"assistant","content":[{"type":"refusal","refusal":"No."}]},{"role":"user","content":"Why?"}],)"
    R"("logit_bias":{"50256":-100},"stop":["\n\n","END"],"audio":{"voice":"alloy","format":"wav"}})";

class ClientBodyTest : public testing::TestWithParam<ClientBody> {};

// The body is read into a record, written back and parsed beside the original by a second,
// independent parser. A key that the reader dropped or a value that the writer altered makes the
// two documents differ.
TEST_P(ClientBodyTest, ReadAndWrittenBackIsTheSameJson) {
  const ClientBody& c = GetParam();
  const auto read = read_chat_request(c.body);
  ASSERT_TRUE(read) << read.error().message;
  const std::string written = write_chat_request(*read);
  rapidjson::Document sent;
  rapidjson::Document passed;
  // A failed parse leaves a rapidjson document null, and two null documents compare equal, so both
  // parses are asserted before the comparison means anything.
  ASSERT_FALSE(sent.Parse(c.body.data(), c.body.size()).HasParseError());
  ASSERT_FALSE(passed.Parse(written.data(), written.size()).HasParseError()) << written;
  // rapidjson matches object members by name, array elements by position, and numbers as doubles
  // when either side is one. The AI SDK body's temperature 0 therefore equals the 0.0 that the
  // writer makes of it.
  EXPECT_TRUE(passed == sent) << written;
}

// Gives names such as Clients/ClientBodyTest.ReadAndWrittenBackIsTheSameJson/OpenAiRefusals;
// without the lambda gtest would number the rows instead.
INSTANTIATE_TEST_SUITE_P(Clients, ClientBodyTest,
                         testing::Values(ClientBody{"AiSdkToolRoundTrip", kAiSdkToolRoundTrip},
                                         ClientBody{"LangChainForcedTool", kLangChainForcedTool},
                                         ClientBody{"OpenAiStructuredOutput", kOpenAiStructuredOutput},
                                         ClientBody{"OpenAiRefusals", kOpenAiRefusals}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares text and not documents, because the order of keys is the point here. In the body seed
// stands before model and store after messages; both come out last, seed first, as they were
// received.
TEST(ClientBody, RoutingChangesLeaveTheKeptKeysAfterTheModelledOnes) {
  auto read = read_chat_request(
      R"({"seed":1,"model":"gpt-4o","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],)"
      R"("store":false})");
  ASSERT_TRUE(read) << read.error().message;
  read->model = "local";
  read->messages.erase(read->messages.begin());
  // The body has no stream_options, so the key appears in the output only through this assignment,
  // at its modelled place ahead of seed.
  read->stream_options = StreamOptions{true};
  EXPECT_EQ(write_chat_request(*read, {.local = true}),
            R"({"model":"local","messages":[{"role":"user","content":"b"}],)"
            R"("stream_options":{"include_usage":true},"seed":1,"store":false})");
}

// The second message of this body has one text part followed by an image, an audio and a file
// part, so anything beyond the sentence itself would have to come from a part that is not text.
TEST(ClientBody, OtherPartsAddNoText) {
  const auto read = read_chat_request(kOpenAiStructuredOutput);
  ASSERT_TRUE(read) << read.error().message;
  const MessageContent& content = read->messages[1].content;
  EXPECT_EQ(content.text_content(), "Describe these.");
  // With a single text part there is no joining newline: 15 bytes is the sentence alone.
  EXPECT_EQ(content.text_size(), 15u);
  // The word occurs in the last part's JSON, which shows that the search does not look into kept
  // parts.
  EXPECT_FALSE(content.contains("file"));
  // The file part is held as its JSON text, type key included, so it equals a part made from the
  // same bytes that stand in the body.
  EXPECT_EQ(content.parts()[3], ContentPart::make_other(R"({"type":"file","file":{"file_id":"file-abc"}})"));
}

}  // namespace
}  // namespace varnhold::wire
