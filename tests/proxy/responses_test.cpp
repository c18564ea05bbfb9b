// The Responses door end to end against fake servers: local answers translated whole and
// streamed, requests that go remote unchanged, the overflow fallback, a local stream that
// breaks off, and the endpoint statistics.
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// Its usage of 5 prompt and 2 completion tokens comes back in the tests as input_tokens 5 and, in
// the endpoint statistics, local_input_tokens 5 and local_output_tokens 2.
constexpr std::string_view kChatAnswer =
    R"({"id":"c","object":"chat.completion","model":"x","choices":[{"index":0,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":"Hi there"}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

// The last element holds two events: a usage chunk with an empty choices list, then the [DONE]
// mark. Tests of broken or abandoned streams send just element 0, one text delta with no finish
// reason.
const std::vector<std::string> kChatStream = {
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi \"}}]}\n\n",
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"there\"},\"finish_reason\":\"stop\"}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
};

constexpr std::string_view kRemoteAnswer = R"({"id":"resp_remote","object":"response","status":"completed"})";

// Member order matters: server_ is declared last and so destroyed first, while the two fake
// servers it talks to and the log capture still exist.
class ResponsesDoorTest : public ::testing::Test {
 protected:
  // Must run before post() or endpoint_stats(), since server_ is null until then. `routing` is
  // pasted between the braces of a YAML flow mapping, so it takes the form "key: value" with no
  // braces of its own. The upstream URL ends in "/v1", while the local endpoint is the full chat
  // completions path.
  void start(std::string_view routing = "route_responses: true") {
    server_ = std::make_unique<TestServer>("server: {upstream_url: \"" + remote_.server().url("/v1") +
                                           "\"}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
                                           "\", model: local-m, max_context: 8192}\nrouting: {" +
                                           std::string(routing) + "}\n");
  }
  HttpResult post(std::string_view body) { return http(server_->url("/v1/responses"), body); }
  // Posts `body` and checks that it reached the remote upstream unchanged and that its answer came back.
  void expect_relayed_remote(const std::string& body) {
    SCOPED_TRACE(body);
    const auto r = post(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kRemoteAnswer);
    EXPECT_EQ(r.header("x-varnhold-route"), "remote");
    EXPECT_EQ(remote_.last().target, "/v1/responses");
    // A byte comparison, so a body that was parsed and written out again would fail even if it
    // meant the same.
    EXPECT_EQ(remote_.last().body, body);
  }
  // Cuts this path's entry out of the statistics text, from its key to the first '}'. That works
  // as long as the entry holds no nested object. When the path is not listed the result is empty:
  // a check that some text is present then fails, but a check that it is absent passes.
  std::string endpoint_stats() {
    const std::string s = server_->stats();
    const auto at = s.find("\"/v1/responses\":");
    return at == std::string::npos ? "" : s.substr(at, s.find('}', at) - at + 1);
  }

  LogCapture logs_;
  ScriptedServer local_;
  ScriptedServer remote_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ResponsesDoorTest, LocalWholeAnswerIsAResponseObject) {
  start();
  // The extra header has to come back to the client, which shows that headers of a local answer
  // are kept although its body is rewritten.
  local_.respond(200, std::string(kChatAnswer), {{"x-ratelimit-remaining-requests", "9"}});
  const auto r = post(R"({"model":"local-m","instructions":"Be brief","input":"hello","max_output_tokens":20,)"
                      R"("store":false,"metadata":{"k":"v"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "9");
  EXPECT_EQ(local_.last().target, "/v1/chat/completions");
  // The exact translation: `instructions` becomes the system message, the plain string `input`
  // becomes one user message, and max_output_tokens becomes max_tokens. `store` and `metadata` are
  // not sent to the local server; the metadata is put back into the answer, as checked below.
  EXPECT_EQ(local_.last().body, R"({"model":"local-m","messages":[{"role":"system","content":"Be brief"},)"
                                R"({"role":"user","content":"hello"}],"max_tokens":20})");
  EXPECT_NE(r.body.find(R"("object":"response")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("status":"completed")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("model":"local-m")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("text":"Hi there")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("metadata":{"k":"v"})"), std::string::npos);
  EXPECT_NE(r.body.find(R"("usage":{"input_tokens":5,)"), std::string::npos);
  // A plain string input counts as one item.
  EXPECT_EQ(logs_.matching("INFO Responses request: model=local-m, items=1, stream=false").size(), 1u);
  // Compared as a whole, so tokens served locally must leave input_tokens and output_tokens at 0
  // and appear under the local_ counters alone.
  EXPECT_EQ(endpoint_stats(), R"("/v1/responses":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
                              R"("errors":0,"input_tokens":0,"local_input_tokens":5,"local_output_tokens":2,)"
                              R"("local_requests":1,"output_tokens":0,"requests":1})");
}

TEST_F(ResponsesDoorTest, LocalStreamIsTheResponsesEventSequence) {
  start();
  local_.stream(kChatStream);
  // The model is not the local one; the text decides. "list the files" is classed as SHELL, as the
  // routing line checked below shows, and that sends the request to the local server.
  const auto r = post(R"({"model":"gpt-x","input":[{"role":"user","content":"list the files"}],"stream":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  // The local server was asked for usage, and its usage chunk is not relayed as such.
  EXPECT_NE(local_.last().body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  // Sequence numbers start at 0 and run through the whole stream. Events 1 to 3 come before the
  // text, the two deltas "Hi " and "there" take 4 and 5, and so the text's done event has number
  // 6. One event more or less before the text shifts both checks below.
  EXPECT_TRUE(r.body.starts_with("event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"));
  EXPECT_NE(r.body.find(R"("type":"response.output_text.delta","sequence_number":4,)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("type":"response.output_text.done","sequence_number":6,)"), std::string::npos);
  EXPECT_NE(r.body.find("event: response.completed\n"), std::string::npos);
  EXPECT_EQ(r.body.find("chat.completion"), std::string::npos);
  EXPECT_EQ(logs_.matching("INFO Responses request: model=gpt-x, items=1, stream=true").size(), 1u);
  EXPECT_EQ(logs_.matching("INFO Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1").size(), 1u);
  // The client may have the last byte before the server has finished its bookkeeping, so wait for
  // the completion line before reading the statistics. The line names local-m, not the gpt-x that
  // the client asked for.
  ASSERT_TRUE(logs_.wait_for("Stream complete (model=local-m", 2s));
  EXPECT_NE(endpoint_stats().find(R"("local_input_tokens":5,"local_output_tokens":2,"local_requests":1,)"),
            std::string::npos)
      << endpoint_stats();
}

TEST_F(ResponsesDoorTest, RequestsThatGoRemoteUnchanged) {
  start();
  remote_.respond(200, std::string(kRemoteAnswer));
  // The first and third bodies use "list the files", which the streaming test sees served locally,
  // so it is previous_response_id and the web_search tool that send them away. In the second it is
  // the kind of input item.
  const std::string bodies[] = {
      R"({"model":"local-m","input":"list the files","previous_response_id":"resp_1"})",
      R"({"model":"gpt-x","input":[{"type":"computer_call_output","call_id":"c","output":{}}]})",
      R"({"model":"gpt-x","input":"list the files","tools":[{"type":"web_search"}],"tool_choice":{"type":"web_search"}})",
      R"({"model":"gpt-x","input":"please write a poem"})",  // the decision says remote
  };
  for (const auto& body : bodies) expect_relayed_remote(body);
  // Shows that the local server was not tried first: a local attempt followed by a fallback would
  // also return the remote answer.
  EXPECT_EQ(local_.server().request_count(), 0u);
  EXPECT_NE(endpoint_stats().find(R"("local_requests":0,"output_tokens":0,"requests":4})"), std::string::npos)
      << endpoint_stats();
}

TEST_F(ResponsesDoorTest, SwitchedOffTheRequestIsForwardedUnchanged) {
  start("route_responses: false");
  // The answer is scripted on the local server because the model name still selects it. With the
  // door off, the request goes there on its original path and is not turned into a chat
  // completion.
  local_.respond(200, std::string(kRemoteAnswer));
  const auto r = post(R"({"model":"local-m","input":"hi"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(local_.last().target, "/v1/responses");  // the local server's own Responses path
  // The door logs this line for requests it handles, as the first test shows, so its absence means
  // the request went around it.
  EXPECT_TRUE(logs_.matching("Responses request:").empty());
}

TEST_F(ResponsesDoorTest, ContextOverflowFallsBackWithTheOriginalBody) {
  start();
  // Status 400 alone does not cause the fallback; the message about the context size does. The end
  // of this test sends a 400 with another message to show the difference.
  local_.respond(400, R"({"error":{"message":"the request exceeds the available context size"}})");
  remote_.respond(200, std::string(kRemoteAnswer));
  // Both modes are tried because a streaming client must also get the plain remote answer, with no
  // event of a local stream before it. The blank after the first comma in the body is deliberate:
  // it would be lost if the fallback sent a rewritten body.
  for (const bool stream : {false, true})
    expect_relayed_remote(std::string(R"({"model":"local-m", "input":"hello","stream":)") + (stream ? "true" : "false") +
                          "}");
  EXPECT_EQ(logs_.matching("ERROR Context overflow — falling back to remote for model=local-m").size(), 2u);
  // Each request counts once.
  EXPECT_NE(endpoint_stats().find(R"("local_requests":2,"output_tokens":0,"requests":2})"), std::string::npos)
      << endpoint_stats();

  // A local 400 that is no overflow is passed on.
  local_.respond(400, R"({"error":{"message":"bad tool schema"}})");
  const auto r = post(R"({"model":"local-m","input":"hello"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  // Still the two requests from the loop above, so the third did not go on to the remote server.
  EXPECT_EQ(remote_.server().request_count(), 2u);
}

TEST_F(ResponsesDoorTest, LocalStreamBreakingOffEndsWithResponseFailed) {
  start();
  local_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk(kChatStream[0]);
    // Gives the first chunk time to be read, since a connection reset can discard data that is
    // still on its way.
    c.sleep(20ms);
    c.reset();
  });
  const auto r = post(R"({"model":"local-m","input":"hello","stream":true})");
  // The status had gone out before the local server broke off, so the failure can be told only
  // inside the event stream.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.error.empty()) << r.error;  // a complete body, not an abrupt close
  EXPECT_NE(r.body.find(R"("type":"response.output_text.delta")"), std::string::npos) << r.body;
  // The searches below start at this offset, so that a status or error field in an earlier event
  // cannot satisfy them.
  const auto failed = r.body.rfind("event: response.failed\n");
  ASSERT_NE(failed, std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("status":"failed")", failed), std::string::npos);
  EXPECT_NE(r.body.find(R"("error":{"code":"server_error","message":)", failed), std::string::npos);
  // The closing blank line ends the last event; without it a client's event parser would not
  // deliver the failure.
  EXPECT_TRUE(r.body.ends_with("}\n\n"));
  EXPECT_NE(endpoint_stats().find(R"("errors":1,)"), std::string::npos) << endpoint_stats();
}

TEST_F(ResponsesDoorTest, ClientLeavingATranslatedStreamCancelsTheLocalTransfer) {
  start();
  local_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    // Streams for up to 200 × 20 ms = 4 s and stops early once a write fails, which is how the
    // fake notices that its peer has left.
    for (int i = 0; i < 200 && c.write_chunk(kChatStream[0]); ++i) c.sleep(20ms);
    c.wait_peer_closed(5s);
  });
  HttpOptions o;
  // Far shorter than the 4 s stream, so the client gives up in the middle of the answer.
  o.timeout = 300ms;
  const auto r = http(server_->url("/v1/responses"), R"({"model":"local-m","input":"hello","stream":true})", o);
  EXPECT_FALSE(r.error.empty());
  // The 3 s limit ends before the fake would run out of chunks, so a close seen here comes from
  // the cancelled transfer and not from a stream that had finished.
  EXPECT_TRUE(local_.server().wait_until([&] { return local_.server().connections_closed_by_peer() > 0; }, 3s));
  // The absence of a log line cannot be waited for, so leave time for a wrong one to turn up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logs_.matching("mid-response").empty());
  EXPECT_EQ(endpoint_stats().find(R"("errors":1)"), std::string::npos) << endpoint_stats();
}

}  // namespace
}  // namespace varnhold::testing
