// Messages requests read for the local model, and chat answers written back as Messages.

#include "wire/anthropic.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>

#include "wire/json_io.hpp"

namespace varnhold::wire::anthropic {
namespace {

// Folds success and failure into one string, so a single table can hold both kinds of row: a
// request that reads cleanly gives the chat JSON, a rejected one gives "error: " and the reader's
// message, such as "error: model: expected a string".
std::string chat_of(std::string_view body) {
  auto read = read_messages_request(body);
  if (!read) return "error: " + read.error();
  return write_chat_request(read->chat);
}

// Rows compare the whole output string, so key order, spacing and left-out keys are all part of
// what is checked. For example, "stream":false is written even when the request has no stream key,
// while max_tokens appears only if it was sent, and metadata never reaches the output.
TEST(AnthropicRequest, TranslatesToAChatRequest) {
  const struct {
    const char* name;
    std::string_view messages_body;
    // Exact bytes expected from chat_of. Tool input changes form on the way: the object
    // {"command":"ls"} must come out as an escaped JSON string under "arguments", and an empty
    // input as the string "{}".
    std::string_view chat_body;
  } cases[] = {
      {"system string, sampling keys, stop sequences",
       R"({"model":"m","max_tokens":64,"system":"Be brief.","temperature":0.5,"top_p":0.9,)"
       R"("stop_sequences":["END"],"stream":true,"metadata":{"user_id":"u"},"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
       R"("temperature":0.5,"top_p":0.9,"max_tokens":64,"stream":true,"stop":["END"]})"},
      {"system blocks join; thinking left out; text blocks become text",
       R"({"model":"m","max_tokens":1,"system":[{"type":"text","text":"A"},{"type":"text","text":"B",)"
       R"("cache_control":{"type":"ephemeral"}}],"thinking":{"type":"enabled","budget_tokens":10},)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},)"
       R"({"type":"redacted_thinking","data":"d"},{"type":"text","text":"ok"}]}]})",
       R"({"model":"m","messages":[{"role":"system","content":"A\nB"},{"role":"user","content":"x\ny"},)"
       R"({"role":"assistant","content":"ok"}],"max_tokens":1,"stream":false})"},
      {"images as image parts",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/jpeg","data":"QUJD"}},{"type":"image","source":{"type":"url","url":"https://i/x.png"}},)"
       R"({"type":"text","text":"what?"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":)"
       R"("data:image/jpeg;base64,QUJD"}},{"type":"image_url","image_url":{"url":"https://i/x.png"}},)"
       R"({"type":"text","text":"what?"}]}],"stream":false})"},
      {"tool use round trip: calls, results before the rest of the turn",
       R"({"model":"m","messages":[{"role":"user","content":"ls"},{"role":"assistant","content":[)"
       R"({"type":"text","text":"Running."},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"a.txt"}]},)"
       R"({"type":"text","text":"and now?"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"ls"},{"role":"assistant","content":"Running.",)"
       R"("tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},)"
       R"({"role":"tool","content":"a.txt","tool_call_id":"toolu_1"},{"role":"user","content":"and now?"}],"stream":false})"},
      {"assistant turn of tool calls alone has no content",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"done","tool_call_id":"t"}],"stream":false})"},
      {"client tools become functions, server tools are left out; any is required",
       R"({"model":"m","messages":[],"tools":[{"name":"Read","description":"reads","input_schema":{"type":"object"}},)"
       R"({"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"any"}})",
       R"({"model":"m","messages":[],"stream":false,"tools":[{"type":"function","function":{"name":"Read",)"
       R"("description":"reads","parameters":{"type":"object"}}}],"tool_choice":"required"})"},
      {"a named tool; no parallel calls",
       R"({"model":"m","messages":[],"tools":[{"name":"Read","input_schema":{}}],)"
       R"("tool_choice":{"type":"tool","name":"Read","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[],"stream":false,"tools":[{"type":"function","function":{"name":"Read","parameters":{}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"Read"}},"parallel_tool_calls":false})"},
      {"auto and none keep their names",
       R"({"model":"m","messages":[],"tool_choice":{"type":"none"}})",
       R"({"model":"m","messages":[],"stream":false,"tool_choice":"none"})"},
      {"not an object", R"([1])", "error: The request body is not a JSON object"},
      {"no model", R"({"messages":[]})", "error: model: expected a string"},
      {"a bad role", R"({"model":"m","messages":[{"role":"system","content":"x"}]})",
       R"(error: messages.0.role: expected "user" or "assistant")"},
      {"a bad tool choice", R"({"model":"m","messages":[],"tool_choice":{"type":"all"}})",
       "error: tool_choice.type: expected auto, any, tool or none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace above
    // tells which row failed.
    EXPECT_EQ(chat_of(c.messages_body), c.chat_body);
  }
}

// Needing the remote side is not a read error: the request still parses, and remote_only is set
// beside the result. A server tool that is only offered leaves it empty, while naming that tool in
// tool_choice, or sending a document block, sets it.
TEST(AnthropicRequest, ForcedServerToolsAndDocumentsStayRemote) {
  const struct {
    std::string_view body;
    // True when remote_only must stay empty, hence the negation in the check below.
    bool local;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"web_search_20250305","name":"web_search"}]})",
       true},  // merely offered
      {R"({"model":"m","messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}],)"
       R"("tool_choice":{"type":"tool","name":"web_search"}})",
       false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"x"}}]}]})",
       false},
  };
  for (const auto& [body, local] : cases) {
    SCOPED_TRACE(body);
    auto read = read_messages_request(body);
    // Must be an ASSERT, because the next line dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(!read->remote_only.has_value(), local);
  }
}

// The size is counted over the translated chat messages, not the turns as sent: the last user turn
// holds only a tool result, so it counts as a tool message with the 4 bytes of "done". Each
// message apart from the system text adds a flat 200, and the call's own name and input add
// nothing more.
TEST(AnthropicRequest, CountTokensUsesTheBudgetsSize) {
  // system 4 bytes; user 2 + 200; assistant 0 + 200 (tool call only); tool 4 + 200; tools' JSON 45 bytes.
  auto read = read_messages_request(
      R"({"model":"m","system":"1234","tools":[{"name":"f","input_schema":{"type":"object"}}],"messages":[)"
      R"({"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}]})");
  ASSERT_TRUE(read.has_value());
  // 45 is the length of {"name":"f","input_schema":{"type":"object"}}, the single tool object
  // without the brackets of the array around it.
  EXPECT_EQ(read->tool_bytes, 45u);
  EXPECT_EQ(budget_size(*read), 4u + 202 + 200 + 204 + 45);
  // The sum above is 4 + 202 + 200 + 204 + 45 = 655 bytes; at two bytes a token that is 327.5,
  // rounded up to 328.
  EXPECT_EQ(count_tokens_answer(*read), R"({"input_tokens":328})");  // ceil(655 / 2)
}

// Ids and model come from the arguments, not from the chat answer: "ab" yields msg_ab, and the
// calls named call_1 and call_2 become toolu_ab00 and toolu_ab01. An answer without usage still
// gets a usage object, filled with zeros.
TEST(AnthropicAnswer, WholeChatAnswerBecomesAMessage) {
  const struct {
    const char* name;
    std::string_view chat;
    std::string_view message;
    // Arguments that do not parse, like {not json, do not fail the answer. That call keeps its
    // place with an empty input object and adds one warning, while the calls beside it are
    // untouched.
    std::size_t warnings;
  } cases[] = {
      {"text, stop",
       R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3}})",
       R"({"id":"msg_ab","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Hello"}],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3}})",
       0},
      {"length",
       R"({"choices":[{"message":{"content":"Hel"},"finish_reason":"length"}]})",
       R"({"id":"msg_ab","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Hel"}],)"
       R"("stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})",
       0},
      {"tool calls, one with broken arguments",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
       R"({"name":"Bash","arguments":"{\"command\":\"ls\"}"}},{"id":"call_2","type":"function","function":)"
       R"({"name":"Read","arguments":"{not json"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"msg_ab","type":"message","role":"assistant","model":"claude-x","content":[)"
       R"({"type":"tool_use","id":"toolu_ab00","name":"Bash","input":{"command":"ls"}},)"
       R"({"type":"tool_use","id":"toolu_ab01","name":"Read","input":{}}],)"
       R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = message_from_chat(c.chat, "ab", "claude-x");
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->body, c.message);
    EXPECT_EQ(message->warnings.size(), c.warnings);
  }
  // A body with no choices has no message to translate, so it gives an error instead of an empty
  // message.
  EXPECT_FALSE(message_from_chat(R"({"error":"x"})", "ab", "m").has_value());
}

// Opening event expected in each row of the stream table. Its token counts are zero because the
// chat stream reports usage only near its end; the real numbers follow in message_delta.
constexpr std::string_view kStart =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_ab\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"c\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}}\n\n";

// Builds one server-sent event, closed by its blank line. Both arguments are pasted in as raw
// JSON, so a finish reason must bring its own quotes, as in "\"stop\"", whereas the default null
// must stay bare.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) + ",\"finish_reason\":" +
         std::string(finish) + "}]}\n\n";
}

TEST(AnthropicStream, ChunksBecomeMessagesEvents) {
  // Shared by two rows, one of which begins with a chunk of empty content. Since both expect these
  // same events, an empty piece must not produce a delta of its own.
  const std::string text_events =
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"text_delta\",\"text\":\" there\"}}\n\n";
  // Closing sequence in its required order: the open block is stopped first, then the stop reason
  // and usage are sent, then the message ends. The index is that of the block still open at the
  // end.
  auto end = [](std::string_view reason, int in, int out, int index) {
    return "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(index) +
           "}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"" +
           std::string(reason) + "\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":" + std::to_string(in) +
           ",\"output_tokens\":" + std::to_string(out) + "}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  };
  // This chunk has an empty choices array and comes after the one carrying the finish reason. The
  // writer therefore can't close the message as soon as it sees that reason, or the 9 and 2 would
  // be missing from message_delta.
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n";
  // Argument fragments pass through as they arrive, without being parsed: {"comm is not valid JSON
  // until and":"ls"} follows it. The first chunk's empty arguments give no delta, and call_x is
  // replaced by an id built from "ab".
  const std::string tool_events =
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"tool_use\",\"id\":\"toolu_ab00\",\"name\":\"Bash\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"comm\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"input_json_delta\",\"partial_json\":\"and\\\":\\\"ls\\\"}\"}}\n\n";

  const struct {
    const char* name;
    // Owns its text, since the rows are joined from temporaries that a string_view would outlive.
    std::string upstream;
    std::string events;
  } cases[] = {
      {"text, then usage, stop sequence or natural end alike",
       chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Hi"})") + chunk(R"({"content":" there"})") +
           chunk("{}", "\"stop\"") + usage + "data: [DONE]\n\n",
       std::string(kStart) + text_events + end("end_turn", 9, 2, 0)},
      {"max tokens",
       chunk(R"({"content":"Hi"})") + chunk(R"({"content":" there"})") + chunk("{}", "\"length\"") + "data: [DONE]\n\n",
       std::string(kStart) + text_events + end("max_tokens", 0, 0, 0)},
      {"tool arguments split over chunks",
       chunk(R"({"tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"Bash","arguments":""}}]})") +
           chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"comm"}}]})") +
           chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"and\":\"ls\"}"}}]})") +
           chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n",
       std::string(kStart) + tool_events + end("tool_use", 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and cut into pieces of 7 bytes: the events do not depend on where the bytes break.
    EventWriter whole("ab", "c");
    EXPECT_EQ(whole.feed(c.upstream), c.events);
    // The [DONE] line alone ends the writer here; finish() has not been called.
    EXPECT_TRUE(whole.finished());
    EventWriter pieces("ab", "c");
    std::string events;
    // Cuts of 7 fall inside lines, JSON strings and the "data: " prefix, so the writer has to keep
    // an unfinished line from one feed to the next. The last piece may be shorter, as substr stops
    // at the end of the string.
    for (std::size_t at = 0; at < c.upstream.size(); at += 7) events += pieces.feed(c.upstream.substr(at, 7));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(pieces.finish(), "");  // once only
  }
}

// Checks properties instead of exact text, which leaves the writer free to choose the order of the
// two blocks' events. What must hold is that a block starts before it stops, gets no delta after
// stopping, and ends up with its full arguments.
TEST(AnthropicStream, InterleavedParallelCallsKeepEveryArgument) {
  // Some local servers send the deltas of parallel calls interleaved: 0, 1, 0, 1.
  EventWriter writer("ab", "c");
  // Call 0 gets its second fragment after call 1 has begun, so closing block 0 at that point would
  // lose "x.c"}. The last chunk carries both a fragment and the finish reason, so its fragment has
  // to be handled before the message is closed.
  const std::string events = writer.feed(
      chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"Read","arguments":"{\"path\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"Grep","arguments":"{\"re\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x.c\"}"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"main\"}"}}]})", "\"tool_calls\"") +
      "data: [DONE]\n\n");
  std::map<std::uint64_t, std::string> input;  // block -> its partial_json, joined
  // Counts per block index, not flags, so a block started or stopped twice shows up as 2 in the
  // comparisons at the end.
  std::map<std::uint64_t, int> started, stopped;
  std::size_t at = 0;
  // Walks the data lines only. JSON escapes newlines inside strings, so the next '\n' is the end
  // of the payload, and the 6 skipped below is the length of "data: ".
  while ((at = events.find("data: ", at)) != std::string::npos) {
    const auto end = events.find('\n', at);
    rapidjson::Document e;
    e.Parse(events.substr(at + 6, end - at - 6).c_str());
    at = end;
    const std::string_view type = e["type"].GetString();
    if (type == "content_block_start") ++started[e["index"].GetUint64()];
    if (type == "content_block_stop") {
      ++stopped[e["index"].GetUint64()];
      // count() looks without inserting; operator[] would add an entry for an unknown block and
      // spoil the final comparison.
      EXPECT_EQ(started.count(e["index"].GetUint64()), 1u);
    }
    if (type == "content_block_delta") {
      EXPECT_EQ(stopped.count(e["index"].GetUint64()), 0u) << "a delta after its block ended";
      // Reading partial_json without checking the delta's type relies on the input above holding
      // tool calls and no text.
      input[e["index"].GetUint64()] += e["delta"]["partial_json"].GetString();
    }
  }
  // Comparing whole maps also rules out any further block that received arguments.
  EXPECT_EQ(input, (std::map<std::uint64_t, std::string>{{0, R"({"path":"x.c"})"}, {1, R"({"re":"main"})"}}));
  EXPECT_EQ(started, (std::map<std::uint64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(stopped, started);
}

// The tool call has index 0 in the chat stream but becomes block 1, because the text already took
// block 0. Its id ends in 01, so the suffix follows the block index and not the call's number.
TEST(AnthropicStream, TextThenToolOpensANewBlockAndAFailureEndsWithAnErrorEvent) {
  EventWriter writer("ab", "c");
  // Neither chunk has a finish reason and no [DONE] follows, so the tool block is still open when
  // the failure is reported.
  std::string events = writer.feed(chunk(R"({"content":"Let me look."})") +
                                    chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"Read","arguments":"{}"}}]})"));
  EXPECT_NE(events.find("\"index\":0,\"content_block\":{\"type\":\"text\""), std::string::npos);
  EXPECT_NE(events.find("content_block_stop\",\"index\":0}"), std::string::npos);
  EXPECT_NE(events.find("\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_ab01\",\"name\":\"Read\""),
            std::string::npos);
  // The whole return value is the error event: the open block gets no content_block_stop, and no
  // message_delta or message_stop is sent.
  EXPECT_EQ(writer.error("Local LLM stream broke off"),
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
            "\"message\":\"Local LLM stream broke off\"}}\n\n");
  EXPECT_TRUE(writer.finished());
  // After an error, finish() must add nothing; closing events here would make the broken answer
  // look like a complete one.
  EXPECT_EQ(writer.finish(), "");
}

}  // namespace
}  // namespace varnhold::wire::anthropic
