// The exact response cache in the request path, end to end: fake local and remote servers, each
// door whole and streamed, answers replayed byte for byte, answers that must never be stored, the
// client's controls, identical requests in flight, and what /stats, /metrics and the ledger show.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fakes/chat_answers.hpp"
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kResponse =
    R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":3,"output_tokens":1}})";
const std::vector<std::string> kResponseStream = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"};
constexpr std::string_view kMessage =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
const std::vector<std::string> kMessageStream = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
constexpr std::string_view kEmbedding = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,0.25]}],"usage":{"prompt_tokens":2,"total_tokens":2}})";

bool streamed(const ReceivedRequest& r) { return r.body.find(R"("stream":true)") != std::string::npos; }

void answer_stream(FakeConnection& c, const std::vector<std::string>& parts) {
  c.start_chunked(200, {{"content-type", "text/event-stream"}});
  for (const auto& part : parts) c.write_chunk(part);
  c.end_chunked();
}

// A server that speaks every door's protocol, whole and streamed.
void answer_any(const ReceivedRequest& r, FakeConnection& c) {
  const bool stream = streamed(r);
  if (r.target.starts_with("/v1/responses")) {
    if (stream) return answer_stream(c, kResponseStream);
    c.respond(200, kResponse, {{"content-type", "application/json"}});
  } else if (r.target.starts_with("/v1/messages")) {
    if (stream) return answer_stream(c, kMessageStream);
    c.respond(200, kMessage, {{"content-type", "application/json"}});
  } else if (r.target.starts_with("/v1/embeddings")) {
    c.respond(200, kEmbedding, {{"content-type", "application/json"}});
  } else {
    if (stream) return answer_stream(c, kChatStream);
    c.respond(200, kChatAnswer, {{"content-type", "application/json"}});
  }
}

enum class Door { Chat, Responses, Messages, Embeddings };

struct Request {
  Door door;
  std::string text;  // the user's message: "list the files ..." goes local, anything else remote
  bool stream = false;
  std::vector<std::string> headers = {};
};

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    char folder[] = "/tmp/varnhold-cache-test-XXXXXX";
    dir_ = ::mkdtemp(folder);
  }
  ~CacheTest() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(std::string_view cache = "  enabled: true\n  mode: exact\n  max_entry_mb: 1\n") {
    server_.reset();
    server_ = std::make_unique<TestServer>(
        "server:\n  upstream_url: \"" + remote_.server().url("/v1") + "\"\n  anthropic_upstream_url: \"" +
        remote_.server().url("") + "\"\n  upstream_timeout_secs: 5\nllm:\n  endpoint: \"" +
        local_.server().url("/v1/chat/completions") + "\"\n  model: local-m\nrouting:\n  confidence_threshold: 0.8\n" +
        "ledger:\n  enabled: false\ncache:\n" + std::string(cache) + "  cache_dir: \"" + dir_ + "\"\n");
  }

  HttpResult send(const Request& q) {
    const std::string s = q.stream ? "true" : "false";
    std::string path, body;
    HttpOptions o;
    switch (q.door) {
      case Door::Chat:
        path = "/v1/chat/completions";
        body = chat_body("gpt-x", q.text, q.stream);
        break;
      case Door::Responses:
        path = "/v1/responses";
        body = R"({"model":"gpt-x","input":")" + q.text + R"(","stream":)" + s + "}";
        break;
      case Door::Messages:
        path = "/v1/messages";
        body = R"({"model":"gpt-x","max_tokens":16,"messages":[{"role":"user","content":")" + q.text +
               R"("}],"stream":)" + s + "}";
        o.headers.push_back("anthropic-version: 2023-06-01");
        break;
      case Door::Embeddings:
        path = "/v1/embeddings";
        body = R"({"model":"text-embedding-3-small","input":")" + q.text + R"("})";
        break;
    }
    o.headers.insert(o.headers.end(), q.headers.begin(), q.headers.end());
    return http(server_->url(path), body, o);
  }

  std::size_t upstream_requests() { return local_.server().request_count() + remote_.server().request_count(); }

  std::string dir_;
  ScriptedServer local_{answer_any};
  ScriptedServer remote_{answer_any};
  std::unique_ptr<TestServer> server_;
};

// The second of two identical requests is answered from the cache with the first one's bytes,
// status and type, SSE events included, local and remote answers of every door alike; the first
// one's answer is what the client got (the translated bytes of a local Responses or Messages answer).
TEST_F(CacheTest, SecondIdenticalRequestReplaysTheFirstAnswerExactly) {
  start();
  const Request cases[] = {
      {Door::Chat, "please write a poem", false},      {Door::Chat, "please write a poem", true},
      {Door::Chat, "list the files here", false},      {Door::Chat, "list the files here", true},
      {Door::Responses, "please write a poem", false}, {Door::Responses, "please write a poem", true},
      {Door::Responses, "list the files here", false}, {Door::Responses, "list the files there", true},
      {Door::Messages, "please write a poem", false},  {Door::Messages, "please write a poem", true},
      {Door::Messages, "list the files here", false},  {Door::Messages, "list the files there", true},
      {Door::Embeddings, "some words", false},
  };
  int n = 0;
  for (auto q : cases) {
    q.text += " " + std::to_string(n++);  // a key of its own for each case
    SCOPED_TRACE(std::to_string(static_cast<int>(q.door)) + " " + q.text + (q.stream ? " stream" : ""));
    const auto before = upstream_requests();
    const auto first = send(q);
    const auto second = send(q);
    EXPECT_EQ(upstream_requests() - before, 1u);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("x-varnhold-cache"), "miss");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.header("x-varnhold-cache"), "hit");
    EXPECT_TRUE(second.header("age").has_value());
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.header("content-type"), first.header("content-type"));
  }
}

// Chat completions replay across kinds: a stored whole answer serves a stream as chunk events,
// a stored stream serves a whole request as the completion it adds up to.
TEST_F(CacheTest, ChatReplaysAcrossKinds) {
  start();
  const auto before = upstream_requests();
  send({Door::Chat, "please write a poem A", false});
  const auto as_stream = send({Door::Chat, "please write a poem A", true});
  send({Door::Chat, "please write a poem B", true});
  const auto as_whole = send({Door::Chat, "please write a poem B", false});
  EXPECT_EQ(upstream_requests() - before, 2u);

  EXPECT_EQ(as_stream.header("x-varnhold-cache"), "hit");
  EXPECT_EQ(as_stream.header("content-type").value_or("").rfind("text/event-stream", 0), 0u);
  EXPECT_NE(as_stream.body.find(R"("content":"hi")"), std::string::npos) << as_stream.body;
  EXPECT_TRUE(as_stream.body.ends_with("data: [DONE]\n\n")) << as_stream.body;

  EXPECT_EQ(as_whole.header("x-varnhold-cache"), "hit");
  EXPECT_EQ(as_whole.header("content-type").value_or("").rfind("application/json", 0), 0u);
  EXPECT_NE(as_whole.body.find(R"("object":"chat.completion")"), std::string::npos) << as_whole.body;
  EXPECT_NE(as_whole.body.find(R"("content":"hi")"), std::string::npos) << as_whole.body;
}

// Answers that are not whole successes, or that may not be kept, are never served again.
TEST_F(CacheTest, NeverStored) {
  struct Case {
    std::string name;
    Request request;
    std::function<void(const ReceivedRequest&, FakeConnection&)> server;
  };
  const auto cut_chat_stream = [](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk(kChatStream[0]);
    c.close();
  };
  const Case cases[] = {
      {"500", {Door::Chat, "please write a poem"},
       [](const ReceivedRequest&, FakeConnection& c) {
         c.respond(500, R"({"error":{"message":"boom"}})", {{"content-type", "application/json"}});
       }},
      {"cut stream", {Door::Chat, "please write a poem", true}, cut_chat_stream},
      {"cut local stream, translated", {Door::Messages, "list the files here", true}, cut_chat_stream},
      {"cut forwarded stream", {Door::Responses, "please write a poem", true},
       [](const ReceivedRequest&, FakeConnection& c) {
         c.start_chunked(200, {{"content-type", "text/event-stream"}});
         c.write_chunk(kResponseStream[0]);
         c.end_chunked();  // ends without response.completed
       }},
      {"server no-store", {Door::Embeddings, "some words"},
       [](const ReceivedRequest&, FakeConnection& c) {
         c.respond(200, kEmbedding, {{"content-type", "application/json"}, {"cache-control", "no-store"}});
       }},
      {"client no-store", {Door::Chat, "please write a poem", false, {"cache-control: no-store"}}, answer_any},
      {"over max_entry_mb", {Door::Chat, "please write a poem"},
       [](const ReceivedRequest&, FakeConnection& c) {
         const std::string big(1100 * 1024, 'x');
         c.respond(200, R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" + big +
                            R"("},"finish_reason":"stop"}]})",
                   {{"content-type", "application/json"}});
       }},
  };
  start();
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.request.text += " " + std::to_string(n++);
    local_.set(c.server);
    remote_.set(c.server);
    const auto before = upstream_requests();
    send(c.request);
    local_.set(answer_any);
    remote_.set(answer_any);
    const auto again = send(c.request);
    EXPECT_EQ(upstream_requests() - before, 2u);
    EXPECT_NE(again.header("x-varnhold-cache"), "hit");
  }
}

// no-cache skips the lookup but stores the new answer; no-store neither looks up nor stores;
// users with different credentials never share an entry.
TEST_F(CacheTest, ClientControlsAndCredentials) {
  start();
  const Request plain{Door::Chat, "please write a poem", false, {"authorization: Bearer alice"}};
  Request no_cache = plain;
  no_cache.headers.push_back("cache-control: no-cache");
  Request no_store = plain;
  no_store.headers.push_back("cache-control: no-store");
  Request other_user = plain;
  other_user.headers = {"authorization: Bearer bob"};

  const auto before = upstream_requests();
  EXPECT_EQ(send(no_store).header("x-varnhold-cache"), "bypass");
  EXPECT_EQ(send(plain).header("x-varnhold-cache"), "miss");
  EXPECT_EQ(send(no_cache).header("x-varnhold-cache"), "bypass");
  EXPECT_EQ(send(no_store).header("x-varnhold-cache"), "bypass");
  EXPECT_EQ(upstream_requests() - before, 4u);
  EXPECT_EQ(send(plain).header("x-varnhold-cache"), "hit");
  EXPECT_EQ(send(other_user).header("x-varnhold-cache"), "miss");
  EXPECT_EQ(upstream_requests() - before, 5u);

  // max-age takes only an entry young enough: the one stored above is a hit at 60 s, not at 1 s
  // once it is older than that.
  Request fresh = plain;
  fresh.headers.push_back("cache-control: max-age=60");
  EXPECT_EQ(send(fresh).header("x-varnhold-cache"), "hit");

  // An entry stored with a lifetime of one second is gone after it.
  Request short_lived{Door::Chat, "please write a short poem", false, {"x-varnhold-cache-ttl: 1"}};
  send(short_lived);
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(send(short_lived).header("x-varnhold-cache"), "miss");

  Request young_only = plain;
  young_only.headers.push_back("cache-control: max-age=1");
  const auto before_young = upstream_requests();
  EXPECT_EQ(send(young_only).header("x-varnhold-cache"), "miss");
  EXPECT_EQ(upstream_requests() - before_young, 1u);
}

// Ten identical requests at once make one upstream request; the others get its answer.
TEST_F(CacheTest, IdenticalRequestsInFlightWaitForTheFirst) {
  remote_.set([](const ReceivedRequest& r, FakeConnection& c) {
    c.sleep(300ms);
    answer_any(r, c);
  });
  start();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    const Request q{Door::Chat, std::string("please write a poem ") + (stream ? "s" : "w"), stream};
    const auto before = remote_.server().request_count();
    std::vector<std::future<HttpResult>> answers;
    for (int i = 0; i < 10; ++i) answers.push_back(std::async(std::launch::async, [&] { return send(q); }));
    std::vector<HttpResult> results;
    for (auto& a : answers) results.push_back(a.get());
    EXPECT_EQ(remote_.server().request_count() - before, 1u);
    int hits = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, results.front().body);
      hits += r.header("x-varnhold-cache") == "hit";
    }
    EXPECT_EQ(hits, 9);
  }
}

// Hits are counted with the tokens they saved, in /stats, /metrics and the ledger's rows.
TEST_F(CacheTest, HitsShowInStatsMetricsAndTheLedger) {
  start();
  send({Door::Chat, "please write a poem"});
  send({Door::Chat, "please write a poem"});
  send({Door::Chat, "please write a poem", false, {"cache-control: no-store"}});
  const std::string stats = server_->stats();
  EXPECT_NE(stats.find(R"("cache":{"mode":"exact","hits":1,"misses":1,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("tokens_saved":{"input":3,"output":1})"), std::string::npos) << stats;
  const auto metrics = http(server_->url("/metrics"), {}, HttpOptions{.method = "GET"}).body;
  EXPECT_NE(metrics.find("varnhold_cache_requests_total{result=\"hit\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("varnhold_cache_requests_total{result=\"bypass\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("route=\"cache\""), std::string::npos) << metrics;
  const auto recent = http(server_->url("/dashboard/api/recent"), {}, HttpOptions{.method = "GET"}).body;
  EXPECT_NE(recent.find(R"("route":"cache")"), std::string::npos) << recent;
}

// With the cache off nothing changes: every request goes upstream and no cache header is added.
TEST_F(CacheTest, OffChangesNothing) {
  for (const std::string_view off : {"  enabled: false\n  mode: exact\n", "  enabled: true\n  mode: off\n"}) {
    start(off);
    const auto before = upstream_requests();
    const auto first = send({Door::Chat, "please write a poem"});
    const auto second = send({Door::Chat, "please write a poem"});
    EXPECT_EQ(upstream_requests() - before, 2u);
    EXPECT_FALSE(second.header("x-varnhold-cache").has_value());
    EXPECT_EQ(server_->stats().find(R"("cache")"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
}

}  // namespace
}  // namespace varnhold::testing
