// The Responses protocol in chat terms: requests read into the local model's chat request, and
// chat answers, whole and streamed, written back as Response objects and Responses events.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>
#include <vector>

#include "wire/json_io.hpp"
#include "wire/responses_answer.hpp"

namespace varnhold::wire {
namespace {

// ---- requests ----------------------------------------------------------------------------

struct RequestCase {
  // Used by the instantiation as the test name suffix, so it must be unique among the cases and
  // made of letters, digits and underscores, or googletest rejects it.
  const char* name;
  std::string body;
  std::string chat;  // as written for the local server
};

// The cases run as the suite Cases/RequestTranslation. That prefix keeps them apart from the plain
// TESTs named RequestTranslation further down, which don't use this fixture.
class RequestTranslation : public testing::TestWithParam<RequestCase> {};

// Each case goes through reader and writer together, so a mismatch can come from either of them.
TEST_P(RequestTranslation, BecomesTheLocalChatRequest) {
  const auto& c = GetParam();
  const auto read = read_responses_request(c.body);
  ASSERT_TRUE(read);
  // Reading the reason here is sound because googletest evaluates the streamed message after the
  // check has failed, which is when not_local holds a value.
  EXPECT_FALSE(read->not_local) << *read->not_local;
  // The comparison is of text, not of parsed JSON, so member order and spacing in the expected
  // strings count. A change in the order the writer emits fields fails here even if the JSON means
  // the same.
  EXPECT_EQ(write_chat_request(read->chat, {.local = true}), c.chat);
}

// ToolsKeepWhatTheirCallsNeedBack reads ToolsAndChoice as index 2, so add new cases after it or
// update that index. In the first case, instructions become a leading system message and
// max_output_tokens 50 becomes max_tokens 50, while store, include and reasoning leave no trace.
// In the last, dropping the hosted tools leaves none, so the tool_choice "auto" goes too.
const RequestCase kRequests[] = {
    {"TextInputWithInstructionsAndSettings",
     R"({"model":"m","input":"hi","stream":true,"max_output_tokens":50,"temperature":0.5,"top_p":0.9,)"
     R"("parallel_tool_calls":false,"store":false,"include":[],"reasoning":{"effort":"low"},"instructions":"Be brief"})",
     R"({"model":"m","messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"hi"}],)"
     R"("temperature":0.5,"top_p":0.9,"max_tokens":50,"stream":true,"parallel_tool_calls":false})"},
    // Developer messages become system ones; parts are joined; images stay parts; reasoning without a
    // summary is dropped; calls join the assistant turn before them; outputs become tool messages.
    {"ItemsOfAConversation",
     R"({"model":"m","input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]},)"
     R"({"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]},)"
     R"({"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:x","detail":"low"}]},)"
     R"({"type":"reasoning","summary":[],"encrypted_content":"zz"},)"
     R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},)"
     R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},)"
     R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","input":"*** Begin"},)"
     R"({"type":"function_call_output","call_id":"c1","output":"a.txt"},)"
     R"({"type":"custom_tool_call_output","call_id":"c2","output":[{"type":"input_text","text":"done"}]}]})",
     R"({"model":"m","messages":[{"role":"system","content":"rules"},{"role":"user","content":"a\nb"},)"
     R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:x","detail":"low"}}]},)"
     R"({"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"shell",)"
     R"("arguments":"{\"cmd\":\"ls\"}"}},{"id":"c2","type":"function","function":{"name":"apply_patch",)"
     R"("arguments":"{\"input\":\"*** Begin\"}"}}]},{"role":"tool","content":"a.txt","tool_call_id":"c1"},)"
     R"({"role":"tool","content":"done","tool_call_id":"c2"}]})"},
    // Hosted tools merely offered are left out; namespaces are flattened; custom tools take one string.
    {"ToolsAndChoice",
     R"({"model":"m","input":"x","tool_choice":{"type":"function","name":"f"},"tools":[)"
     R"({"type":"function","name":"f","description":"d","parameters":{"type":"object"},"strict":false},)"
     R"({"type":"web_search"},{"type":"namespace","name":"ns","description":"n","tools":[)"
     R"({"type":"function","name":"g","parameters":{}}]},{"type":"custom","name":"patch","description":"p"}]})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function","function":)"
     R"({"name":"f","description":"d","parameters":{"type":"object"},"strict":false}},{"type":"function",)"
     R"("function":{"name":"g","parameters":{}}},{"type":"function","function":{"name":"patch","description":"p",)"
     R"("parameters":{"type":"object","properties":{"input":{"type":"string"}},"required":["input"]}}}],)"
     R"("tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"JsonSchemaFormatIsNested",
     R"({"model":"m","input":"x","text":{"format":{"type":"json_schema","name":"s","schema":{"type":"object"},"strict":true}}})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"response_format":{"type":"json_schema",)"
     R"("json_schema":{"name":"s","schema":{"type":"object"},"strict":true}}})"},
    {"JsonObjectFormat", R"({"model":"m","input":"x","text":{"format":{"type":"json_object"}}})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}],"response_format":{"type":"json_object"}})"},
    {"OnlyHostedToolsWithAutoChoice",
     R"({"model":"m","input":"x","tools":[{"type":"web_search"},{"type":"web_search_preview_2025_03_11"}],)"
     R"("tool_choice":"auto"})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
};

// Without the name generator the cases would be numbered, and a failure would have to be looked up
// by its position in the array.
INSTANTIATE_TEST_SUITE_P(Cases, RequestTranslation, testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// In the chat request a custom tool or a namespaced one looks like a plain function, so the reader
// reports these facts separately. The answer side takes the same two collections through its
// ResponseFrame, as frame() shows. The plain function f appears in neither.
TEST(RequestTranslation, ToolsKeepWhatTheirCallsNeedBack) {
  const auto read = read_responses_request(kRequests[2].body);
  ASSERT_TRUE(read);
  // The expected values repeat the std::less<> comparator because containers with different
  // comparators are different types and can't be compared.
  EXPECT_EQ(read->custom_tools, (std::set<std::string, std::less<>>{"patch"}));
  EXPECT_EQ(read->tool_namespaces, (std::map<std::string, std::string, std::less<>>{{"g", "ns"}}));
}

// The size is that of the raw array text. The space between "tools": and the array isn't counted,
// while the web_search entry is, although hosted tools don't reach the chat request.
TEST(RequestTranslation, ItemsStreamAndToolBytesAreCounted) {
  const std::string tools = R"([{"type":"function","name":"f","parameters":{"type":"object"}},{"type":"web_search"}])";
  const auto read = read_responses_request(
      R"({"model":"m","stream":true,"input":[{"role":"user","content":"a"},{"role":"user","content":"b"}],"tools": )" +
      tools + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, "m");
  EXPECT_TRUE(read->stream);
  // One for each entry of the input array: the two user messages.
  EXPECT_EQ(read->items, 2u);
  EXPECT_EQ(read->tools_bytes, tools.size());
  // The echo keeps the tools exactly as sent, hosted ones included, since a Response object
  // repeats the request's settings.
  EXPECT_EQ(read->echo.tools, tools);
}

// There are two kinds of refusal. A request that is readable but needs something the local model
// lacks gives a value with not_local set; a body that isn't a JSON object with a string model
// gives no value.
TEST(RequestTranslation, RequestsTheLocalModelCannotAnswer) {
  // Several bodies sit next to an accepted one in kRequests: reasoning is dropped when its summary
  // is empty but refused when it has one, and web_search is ignored under "auto" but refused when
  // the choice names it. With "required" and only file_search offered, no tool would be left to
  // call.
  const char* const kBodies[] = {
      R"({"model":"m","input":"x","previous_response_id":"resp_1"})",
      R"({"model":"m","input":"x","conversation":"conv_1"})",
      R"({"model":"m","input":[{"type":"computer_call_output","call_id":"c","output":{}}]})",
      R"({"model":"m","input":[{"type":"item_reference","id":"msg_1"}]})",
      R"({"model":"m","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"t"}]}]})",
      R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})",
      R"({"model":"m","input":"x","tools":[{"type":"web_search"}],"tool_choice":{"type":"web_search"}})",
      R"({"model":"m","input":"x","tools":[{"type":"file_search"}],"tool_choice":"required"})",
      R"({"model":"m","input":"x","background":true})",
  };
  for (const char* body : kBodies) {
    const auto read = read_responses_request(body);
    // This has to be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(read) << body;
    EXPECT_TRUE(read->not_local) << body;
  }
  // Not a JSON object with a model: not for the local model to judge at all.
  for (const char* body : {"{", "[]", R"({"input":"x"})", R"({"model":1})"})
    EXPECT_FALSE(read_responses_request(body)) << body;
}

// ---- answers ------------------------------------------------------------------------------

ResponseFrame frame() {
  // The last two members mark patch as a custom tool and place spawn in the namespace agents. The
  // answer tests rely on both: patch calls must come out as custom_tool_call, and spawn calls must
  // name agents.
  ResponseFrame f{"resp_abc", 1700000000, "local-model", {}, {"patch"}, {{"spawn", "agents"}}};
  // Echo fields hold raw JSON text, not decoded values: 0.5 comes out as a number, and the
  // instructions below carry their own quotes to come out as a string.
  f.echo.temperature = "0.5";
  f.echo.instructions = R"("Be brief")";
  return f;
}

rapidjson::Document parse(std::string_view json) {
  rapidjson::Document d;
  // The length is passed because a string_view need not end in a null character. Parsing copies
  // the strings, so the document may outlive the text it came from.
  d.Parse(json.data(), json.size());
  // An ASSERT can't be used in a function that returns a value, so a parse error is recorded and
  // the caller carries on with the document as it is.
  EXPECT_FALSE(d.HasParseError()) << json;
  return d;
}

// A value of the wrong type becomes a marker that no expectation matches, so the test fails with a
// readable message instead of tripping rapidjson's own assertion in GetString.
std::string str(const rapidjson::Value& v) { return v.IsString() ? v.GetString() : "<not a string>"; }

// One chat message with text and three calls becomes four output items, the text first and the
// calls in their given order. The finish reason "tool_calls" counts as a normal end, so the status
// is completed.
TEST(WholeAnswer, TextAndToolCallsBecomeOutputItems) {
  const auto response = response_from_chat(
      frame(), R"({"id":"x","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",)"
               R"("content":"Here","tool_calls":[{"id":"call_1","type":"function","function":{"name":"shell",)"
               R"("arguments":"{\"cmd\":\"ls\"}"}},{"id":"call_2","type":"function","function":{"name":"patch",)"
               R"("arguments":"{\"input\":\"diff\"}"}},{"id":"call_3","type":"function","function":{"name":"spawn",)"
               R"("arguments":"{}"}}]}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  ASSERT_TRUE(response) << response.error();
  const auto d = parse(*response);
  EXPECT_EQ(str(d["id"]), "resp_abc");
  EXPECT_EQ(str(d["object"]), "response");
  EXPECT_EQ(d["created_at"].GetInt64(), 1700000000);
  EXPECT_EQ(str(d["status"]), "completed");
  EXPECT_EQ(str(d["model"]), "local-model");
  EXPECT_EQ(str(d["instructions"]), "Be brief");
  EXPECT_EQ(d["temperature"].GetDouble(), 0.5);
  // The member must be present and null, not left out.
  EXPECT_TRUE(d["incomplete_details"].IsNull());
  const auto& output = d["output"];
  // Stops the test here if items are missing, since the lines below index up to 3.
  ASSERT_EQ(output.Size(), 4u);
  EXPECT_EQ(str(output[0]["type"]), "message");
  EXPECT_EQ(str(output[0]["role"]), "assistant");
  EXPECT_EQ(str(output[0]["content"][0]["type"]), "output_text");
  EXPECT_EQ(str(output[0]["content"][0]["text"]), "Here");
  EXPECT_EQ(str(output[1]["type"]), "function_call");
  EXPECT_EQ(str(output[1]["call_id"]), "call_1");
  EXPECT_EQ(str(output[1]["name"]), "shell");
  // Arguments stay a string holding JSON; they aren't turned into an object.
  EXPECT_EQ(str(output[1]["arguments"]), R"({"cmd":"ls"})");
  EXPECT_EQ(str(output[2]["type"]), "custom_tool_call");
  // The chat side wraps a custom tool's text as {"input":"diff"}, because such tools are offered
  // as functions with one string parameter. The wrapper is taken off again here.
  EXPECT_EQ(str(output[2]["input"]), "diff");
  // A call of a tool offered in a namespace names it; others name none.
  EXPECT_EQ(str(output[3]["namespace"]), "agents");
  EXPECT_FALSE(output[1].HasMember("namespace"));
  EXPECT_EQ(d["usage"]["input_tokens"].GetUint64(), 7u);
  EXPECT_EQ(d["usage"]["output_tokens"].GetUint64(), 3u);
  // The chat usage gives no total, so this is the sum 7 + 3.
  EXPECT_EQ(d["usage"]["total_tokens"].GetUint64(), 10u);
}

// A null content yields no message item at all, not an empty one, and an answer without usage gets
// a null usage. Finish reason "length" is reported as incomplete with the reason
// max_output_tokens.
TEST(WholeAnswer, LengthFinishEmptyOutputAndUnreadableAnswers) {
  const auto cut = response_from_chat(
      frame(), R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":null}}]})");
  ASSERT_TRUE(cut);
  const auto d = parse(*cut);
  EXPECT_EQ(str(d["status"]), "incomplete");
  EXPECT_EQ(str(d["incomplete_details"]["reason"]), "max_output_tokens");
  EXPECT_EQ(d["output"].Size(), 0u);
  EXPECT_TRUE(d["usage"].IsNull());

  // Text that isn't JSON and an answer with no choices both give an error result, not an empty
  // response.
  EXPECT_FALSE(response_from_chat(frame(), "not json"));
  EXPECT_FALSE(response_from_chat(frame(), R"({"choices":[]})"));
}

// ---- streams ------------------------------------------------------------------------------

struct Event {
  // Taken from the event line; events_of checks that the JSON in data names the same type.
  std::string type;
  std::string data;
};

// Splits the writer's output into events, checking that each names its type twice and that the
// sequence numbers count up from 0.
std::vector<Event> events_of(std::string_view text) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < text.size()) {
    // A blank line ends each event, so the last one must have it too.
    const auto end = text.find("\n\n", at);
    EXPECT_NE(end, std::string_view::npos);
    const std::string_view block = text.substr(at, end - at);
    at = end + 2;
    const auto lf = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: "));
    EXPECT_TRUE(block.substr(lf + 1).starts_with("data: "));
    // The 7 is the length of "event: ", and lf + 7 skips the line feed and the six characters of
    // "data: ". For response.created, lf is 23: the type is the 16 characters from 7, and the data
    // starts at 30.
    Event e{std::string(block.substr(7, lf - 7)), std::string(block.substr(lf + 7))};
    const auto d = parse(e.data);
    EXPECT_EQ(str(d["type"]), e.type);
    // The event isn't in the vector yet, so the size equals its own index: 0 for the first.
    EXPECT_EQ(d["sequence_number"].GetUint64(), events.size());
    events.push_back(std::move(e));
  }
  return events;
}

// Reduces events to their types, so a whole sequence can be compared at once and a mismatch prints
// both lists.
std::vector<std::string> types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

// Both arguments are pasted in as raw JSON. The delta must be a complete object, and a finish
// reason must bring its own quotes, as in "length" with quotes included; the default is a bare
// null.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" +
         std::string(finish) + "}]}\n\n";
}

// Feeds `stream` in pieces of `step` bytes, taking what each piece held back, then ends it.
std::string run(std::string_view stream, std::size_t step) {
  // A fresh writer for each run, so results of different runs can be compared as text.
  ResponseEventWriter writer(frame());
  std::string out;
  // The last piece may be shorter, as substr stops at the end. The step must be at least 1. An
  // empty stream skips the loop, leaving all output to finish().
  for (std::size_t i = 0; i < stream.size(); i += step) {
    out += writer.feed(stream.substr(i, step));
    // One feed may not return everything it caused, so more() is called until it gives an empty
    // string, before the next piece goes in.
    for (std::string held = writer.more(); !held.empty(); held = writer.more()) out += held;
  }
  return out + writer.finish();
}

TEST(StreamedAnswer, TextThenToolCallSplitOverChunks) {
  // The usage arrives after the finish reason, in a chunk with no choices. The closing event
  // therefore can't be written as soon as the finish reason is seen, or the token total of 13
  // would be lost.
  const std::string stream =
      chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Hel"})") + chunk(R"({"content":"lo"})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"shell","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]})") + chunk("{}", R"("tool_calls")") +
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n";
  // Cut anywhere, the bytes make the same events.
  const std::string whole = run(stream, stream.size());
  // This compares full text, ids included, so item ids must come out the same from one writer to
  // the next. A step of 1 also splits the "data: " prefix and the JSON itself.
  for (std::size_t step : {1u, 7u, 64u}) EXPECT_EQ(run(stream, step), whole) << step;

  const auto events = events_of(whole);
  // The empty content and empty arguments in the stream produce no delta events, which leaves two
  // deltas for each item. The text item is closed completely before the tool call is added. Later
  // checks use positions in this list: 2 is the first item added, 6 the finished text, 12 the
  // finished arguments.
  const std::vector<std::string> expected = {
      "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
      "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
      "response.content_part.done", "response.output_item.done", "response.output_item.added",
      "response.function_call_arguments.delta", "response.function_call_arguments.delta",
      "response.function_call_arguments.done", "response.output_item.done", "response.completed"};
  EXPECT_EQ(types(events), expected);
  EXPECT_EQ(str(parse(events[6].data)["text"]), "Hello");
  EXPECT_EQ(str(parse(events[12].data)["arguments"]), R"({"cmd":"ls"})");
  // The last event repeats the complete response, so a client can read the result without
  // gathering the deltas.
  const auto done = parse(events.back().data);
  const auto& response = done["response"];
  EXPECT_EQ(str(response["status"]), "completed");
  ASSERT_EQ(response["output"].Size(), 2u);
  EXPECT_EQ(str(response["output"][0]["content"][0]["text"]), "Hello");
  EXPECT_EQ(str(response["output"][1]["call_id"]), "call_1");
  EXPECT_EQ(str(response["output"][1]["status"]), "completed");
  EXPECT_EQ(response["usage"]["total_tokens"].GetUint64(), 13u);
  // Fed at once, the first events go out before the rest of the chunk is read.
  ResponseEventWriter writer(frame());
  EXPECT_EQ(types(events_of(writer.feed(stream))),
            (std::vector<std::string>{"response.created", "response.in_progress"}));
  // A single call hands over all that was held back, which is why the second one is empty.
  EXPECT_FALSE(writer.more().empty());
  EXPECT_TRUE(writer.more().empty());
  // Items keep the id they were announced with.
  EXPECT_EQ(str(parse(events[2].data)["item"]["id"]), str(response["output"][0]["id"]));
}

// Both calls must stay open side by side: closing call 0 when call 1 begins would lose the rest of
// its arguments.
TEST(StreamedAnswer, InterleavedParallelCallsKeepEveryArgument) {
  // Some local servers send the deltas of parallel calls interleaved: 0, 1, 0, 1.
  const std::string stream =
      chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"read","arguments":"{\"path\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"grep","arguments":"{\"re\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x.c\"}"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"\"main\"}"}}]})", R"("tool_calls")");
  const auto events = events_of(run(stream, stream.size()));
  // Deltas are appended under their item id, while done events set the full text. If a fragment
  // went to the wrong call, the two maps would differ.
  std::map<std::string, std::string> streamed, done;  // item id -> arguments
  for (const auto& e : events) {
    if (e.type == "response.function_call_arguments.delta")
      streamed[str(parse(e.data)["item_id"])] += str(parse(e.data)["delta"]);
    if (e.type == "response.function_call_arguments.done")
      done[str(parse(e.data)["item_id"])] = str(parse(e.data)["arguments"]);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(streamed, done);
  // The document needs a name of its own, because the array taken from it below is only a view
  // into it.
  const auto done_event = parse(events.back().data);
  const auto output = done_event["response"]["output"].GetArray();
  ASSERT_EQ(output.Size(), 2u);
  // The final output lists the calls by their index, each with its own pieces joined: {"path": and
  // "x.c"} for the first.
  EXPECT_EQ(str(output[0]["arguments"]), R"({"path":"x.c"})");
  EXPECT_EQ(str(output[1]["arguments"]), R"({"re":"main"})");
  EXPECT_EQ(done[str(output[0]["id"])], R"({"path":"x.c"})");
  // Text after the calls closes them; later deltas of a closed call are dropped, not misplaced.
  const auto after_text = events_of(run(stream + chunk(R"({"content":"ok"})") +
                                            chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"!"}}]})"),
                                        9));
  const auto last_event = parse(after_text.back().data);
  const auto final_output = last_event["response"]["output"].GetArray();
  // Two calls and the message. The text still counts although a finish reason came before it.
  ASSERT_EQ(final_output.Size(), 3u);
  // The late "!" for index 0 has left the arguments as they were.
  EXPECT_EQ(str(final_output[0]["arguments"]), R"({"path":"x.c"})");
  EXPECT_EQ(str(final_output[2]["content"][0]["text"]), "ok");
}

// The first fragment, {"input":, holds only the wrapper and no text of the input, so two argument
// fragments give one input delta. The cut at the token limit still closes the item before
// response.incomplete ends the stream.
TEST(StreamedAnswer, CustomToolCallLengthFinishAndEmptyStream) {
  const std::string stream =
      chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"patch","arguments":"{\"input\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]})", R"("length")");
  const auto events = events_of(run(stream, stream.size()));
  const std::vector<std::string> expected = {
      "response.created", "response.in_progress", "response.output_item.added",
      "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done", "response.output_item.done",
      "response.incomplete"};
  EXPECT_EQ(types(events), expected);
  // Index 4 is the input.done event, which carries the bare x without its JSON wrapper.
  EXPECT_EQ(str(parse(events[4].data)["input"]), "x");
  const auto last = parse(events.back().data);
  EXPECT_EQ(str(last["response"]["incomplete_details"]["reason"]), "max_output_tokens");

  // Nothing is fed here, so finish() alone must write the opening events and a completed response
  // with no output.
  const auto empty = events_of(run("", 1));
  EXPECT_EQ(types(empty), (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
  EXPECT_EQ(parse(empty.back().data)["response"]["output"].Size(), 0u);
}

TEST(StreamedAnswer, FailureEndsWithResponseFailed) {
  ResponseEventWriter writer(frame());
  // What feed() held back isn't collected with more(). The failure must still end the stream
  // properly, and events_of checks that the sequence numbers have no gap.
  std::string out = writer.feed(chunk(R"({"content":"par"})"));
  out += writer.fail("connection reset");
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.finish(), "");  // nothing after the last event
  const auto events = events_of(out);
  // The lookups below need the response.failed payload, so a different last event stops the test.
  ASSERT_EQ(events.back().type, "response.failed");
  const auto failed = parse(events.back().data);
  EXPECT_EQ(str(failed["response"]["status"]), "failed");
  EXPECT_EQ(str(failed["response"]["error"]["code"]), "server_error");
  EXPECT_EQ(str(failed["response"]["error"]["message"]), "connection reset");

  // An error the local server reports in its stream ends it the same way.
  ResponseEventWriter reported(frame());
  std::string reported_out =
      reported.feed("data: {\"error\":{\"message\":\"out of memory\"}}\n\n" + chunk(R"({"content":"late"})"));
  reported_out += reported.finish();
  const auto in_stream = events_of(reported_out);
  ASSERT_EQ(in_stream.back().type, "response.failed");
  // The server's own message is passed on, as the text given to fail() was above.
  EXPECT_EQ(str(parse(in_stream.back().data)["response"]["error"]["message"]), "out of memory");
}

}  // namespace
}  // namespace varnhold::wire
