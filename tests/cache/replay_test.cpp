/*
 * Checks the conversion of chat answers between one whole JSON object and a stream of events.
 * whole_to_chat_stream cuts an answer into chunks, chat_stream_to_whole adds chunks up again, and
 * chat_entry_as converts a stored Entry only when the request wants the other kind. Input that is
 * not a chat answer gives an empty result. Answers are mostly compared as parsed JSON, so layout
 * does not matter.
 */
#include "cache/replay.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

namespace varnhold::cache {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. Bad JSON is reported
// with its text, and the test goes on.
rapidjson::Document parse(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  EXPECT_FALSE(doc.HasParseError()) << json;
  return doc;
}

// Writes compact JSON with members in the order they are stored, so the expected strings have no
// spaces and also pin the order of fields.
std::string text(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return b.GetString();
}

// The data of each event; "[DONE]" stays text.
std::vector<std::string> event_data(std::string_view sse) {
  std::vector<std::string> out;
  while (!sse.empty()) {
    const auto end = sse.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated event: " << sse;
    std::string_view event = sse.substr(0, end);
    EXPECT_TRUE(event.starts_with("data: ")) << event;
    out.emplace_back(event.substr(6));
    // An unterminated event takes the rest of the text and ends the loop. Without this case npos +
    // 2 would wrap round to 1 and the loop would creep on byte by byte.
    sse.remove_prefix(end == std::string_view::npos ? sse.size() : end + 2);
  }
  return out;
}

// A whole answer with reasoning, text, two tool calls and usage.
constexpr std::string_view kWhole = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,
  "model":"gpt-4o","system_fingerprint":"fp_1","choices":[{"index":0,"message":{"role":"assistant",
  "content":"Let me look.","reasoning_content":"Need the file first.","tool_calls":[
  {"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}},
  {"id":"call_b","type":"function","function":{"name":"list","arguments":"{}"}}]},
  "logprobs":null,"finish_reason":"tool_calls"}],
  "usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";

TEST(Replay, WholeAnswerStreamsAsChunks) {
  const auto sse = whole_to_chat_stream(kWhole, true);
  ASSERT_TRUE(sse);
  const auto events = event_data(*sse);
  // One chunk each for the role, the reasoning, the text and each tool call, then an empty delta
  // for the finish reason. The tool calls gain an index, their position in the whole answer's
  // array, which the whole answer itself does not carry.
  const std::vector<std::string> deltas = {
      R"({"role":"assistant"})",
      R"({"reasoning_content":"Need the file first."})",
      R"({"content":"Let me look."})",
      R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]})",
      R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"list","arguments":"{}"}}]})",
      R"({})",
  };
  // Six deltas and two more make eight events. The check has to stop the test, as the loop and the
  // lines after it index into events.
  ASSERT_EQ(events.size(), deltas.size() + 2);  // then the usage chunk and [DONE]
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const auto chunk = parse(events[i]);
    EXPECT_STREQ(chunk["object"].GetString(), "chat.completion.chunk");
    EXPECT_STREQ(chunk["id"].GetString(), "chatcmpl-1");
    EXPECT_STREQ(chunk["model"].GetString(), "gpt-4o");
    EXPECT_EQ(chunk["created"].GetInt64(), 1700000000);
    ASSERT_EQ(chunk["choices"].Size(), 1u);
    const auto& choice = chunk["choices"][0];
    EXPECT_EQ(choice["index"].GetInt(), 0);
    EXPECT_EQ(text(choice["delta"]), deltas[i]);
    // Null until the last delta, i = 5. The expected value has quotes of its own because text()
    // writes JSON.
    EXPECT_EQ(text(choice["finish_reason"]), i + 1 == deltas.size() ? "\"tool_calls\"" : "null");
  }
  const auto usage = parse(events[deltas.size()]);
  // The usage chunk, at index 6, has an empty choices array, so clients adding up deltas find
  // nothing in it.
  EXPECT_EQ(usage["choices"].Size(), 0u);
  EXPECT_EQ(text(usage["usage"]), R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})");
  EXPECT_EQ(events.back(), "[DONE]");

  // Without include_usage the usage chunk is left out, the rest is the same.
  const auto plain = event_data(*whole_to_chat_stream(kWhole, false));
  // Seven events are left, so [DONE] moves up to index 6. Event 2, the text, stands as a sample of
  // the unchanged part.
  ASSERT_EQ(plain.size(), events.size() - 1);
  EXPECT_EQ(plain[deltas.size()], "[DONE]");
  EXPECT_EQ(plain[2], events[2]);
}

TEST(Replay, StreamAddsUpToTheWholeAnswer) {
  // Each field arrives in pieces: a null content that adds nothing, then "Hel" and "lo"; "Think"
  // and "ing."; and for call_a empty arguments followed by two fragments. The usage comes last, in
  // a chunk without choices.
  const std::string sse =
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"role\":\"assistant\",\"content\":null},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":"
      "\"Think\"},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":"
      "\"ing.\"},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},"
      "\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},"
      "\"finish_reason\":null}]}\n\n"
      // tool calls: the second one starts before the first one's arguments are done
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{"
      "\"index\":0,\"id\":\"call_a\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}]},"
      "\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{"
      "\"index\":1,\"id\":\"call_b\",\"type\":\"function\",\"function\":{\"name\":\"list\",\"arguments\":\"{}\"}}]},"
      "\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{"
      "\"index\":0,\"function\":{\"arguments\":\"{\\\"path\\\":\"}}]},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{"
      "\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},"
      "\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":3,"
      "\"completion_tokens\":4,\"total_tokens\":7}}\n\n"
      "data: [DONE]\n\n";
  const auto whole = chat_stream_to_whole(sse);
  ASSERT_TRUE(whole);
  // Fragments are gathered by tool index and not by arrival, so {"path": and "a"} both reach
  // call_a although call_b came before them. The index is gone from the result, object is
  // chat.completion, and logprobs is null though no chunk mentioned it.
  const auto expected = parse(R"({"id":"c1","object":"chat.completion","created":5,"model":"m","choices":[
    {"index":0,"message":{"role":"assistant","reasoning_content":"Thinking.","content":"Hello","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
      {"id":"call_b","type":"function","function":{"name":"list","arguments":"{}"}}]},
     "logprobs":null,"finish_reason":"tool_calls"}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
  // RapidJSON compares objects without regard to member order, but arrays element by element, so
  // the order of the tool calls matters.
  EXPECT_EQ(parse(*whole), expected) << *whole;
}

TEST(Replay, WholeToStreamToWholeKeepsTheAnswer) {
  // The second answer has two choices whose text and finish reasons must not mix. It also has no
  // usage, and none may be invented on the way back.
  for (const std::string_view whole :
       {kWhole, std::string_view(R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[
          {"index":0,"message":{"role":"assistant","content":"a"},"logprobs":null,"finish_reason":"stop"},
          {"index":1,"message":{"role":"assistant","content":"b"},"logprobs":null,"finish_reason":"length"}]})")}) {
    // Usage is asked for, as the stream would otherwise lose it and the first answer could not
    // come back equal.
    const auto sse = whole_to_chat_stream(whole, true);
    ASSERT_TRUE(sse);
    const auto back = chat_stream_to_whole(*sse);
    ASSERT_TRUE(back);
    EXPECT_EQ(parse(*back), parse(whole)) << *back;
  }
}

TEST(Replay, RefusesWhatIsNotAChatAnswer) {
  EXPECT_FALSE(whole_to_chat_stream("not json", false));
  EXPECT_FALSE(whole_to_chat_stream(R"({"error":{"message":"x"}})", false));
  // An empty stream and one with nothing but [DONE] hold no chunk to build an answer from.
  EXPECT_FALSE(chat_stream_to_whole(""));
  EXPECT_FALSE(chat_stream_to_whole("data: [DONE]\n\n"));
  // A good first chunk does not save the stream: a later event that is broken or carries an error
  // refuses it all, so no partial answer comes out.
  EXPECT_FALSE(chat_stream_to_whole("data: {\"choices\":[]}\n\ndata: {not json}\n\n"));
  EXPECT_FALSE(chat_stream_to_whole("data: {\"choices\":[]}\n\ndata: {\"error\":{\"message\":\"x\"}}\n\n"));
}

TEST(Replay, EntryTakesTheKindTheRequestAsks) {
  Entry whole{.status = 200, .content_type = "application/json", .body = std::string(kWhole), .stream = false};
  // Set apart from the body, to see that the entry's own count survives the conversion.
  whole.input_tokens = 12;
  const auto same = chat_entry_as(whole, false, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, whole);  // same kind: the stored bytes exactly

  const auto stream = chat_entry_as(whole, true, false);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->stream);
  EXPECT_EQ(stream->content_type, "text/event-stream");
  EXPECT_EQ(stream->input_tokens, 12u);
  EXPECT_TRUE(stream->body.ends_with("data: [DONE]\n\n"));

  // Converts the result of the first conversion, so a replayed stream must itself be readable as a
  // stored one.
  const auto back = chat_entry_as(*stream, false, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content_type, "application/json");
  Entry broken;
  broken.body = "data: {oops\n\n";
  // Marked as a stream so that asking for a whole answer has to parse the body, which then fails
  // and gives no entry.
  broken.stream = true;
  EXPECT_FALSE(chat_entry_as(broken, false, false));
}

}  // namespace
}  // namespace varnhold::cache
