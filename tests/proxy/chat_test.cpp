// Non-streaming chat end to end: a fake local model server and fake upstreams on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsageBody = R"({"id":"x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";

ScriptedServer::Handler usage_answer() {
  return [](const ReceivedRequest&, FakeConnection& c) {
    c.respond(200, kUsageBody, {{"content-type", "application/json"}, {"x-request-id", "abc"}});
  };
}

class ChatTest : public ::testing::Test {
 protected:
  std::string yaml(std::string_view extra_routing = "", std::string_view extra_upstreams = "") {
    return "server:\n  upstream_url: \"" + remote_.server().url("/v1") + "\"\n  upstream_timeout_secs: 5\n" +
           "llm:\n  endpoint: \"" + local_.server().url("/v1/chat/completions") + "\"\n  model: local-m\n" +
           "routing:\n" + (extra_routing.empty() ? std::string("  confidence_threshold: 0.8\n") : std::string(extra_routing)) +
           "upstreams:\n" +
           (extra_upstreams.empty() ? std::string("  []\n") : std::string(extra_upstreams));
  }
  void start(std::string_view extra_routing = "", std::string_view extra_upstreams = "") {
    server_ = std::make_unique<TestServer>(yaml(extra_routing, extra_upstreams));
  }
  HttpResult chat(std::string_view body, std::vector<std::string> headers = {}) {
    HttpOptions options;
    options.headers.insert(options.headers.end(), headers.begin(), headers.end());
    return http(server_->url("/v1/chat/completions"), body, options);
  }

  LogCapture logs_;
  ScriptedServer local_{usage_answer()};
  ScriptedServer remote_{usage_answer()};
  std::unique_ptr<TestServer> server_;
};

// The decision itself is the route plan's table (plan_test); here one local and one remote
// request go through the real listener to the fake servers.
TEST_F(ChatTest, PlannedTargetsAnswerEndToEnd) {
  struct Case {
    std::string routing;  // routing section lines
    std::string model;
    std::string text;
    bool local;
    std::string log;      // expected routing line, empty for none
  };
  const Case cases[] = {
      {"", "gpt-x", "list the files", true, "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"", "gpt-x", "please write a poem", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing + c.model + " / " + c.text);
    start(c.routing);
    const auto logged_before = c.log.empty() ? 0 : logs_.matching(c.log).size();
    const auto local_before = local_.server().request_count();
    const auto remote_before = remote_.server().request_count();
    auto r = chat(chat_body(c.model, c.text), {"authorization: Bearer client-token"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kUsageBody);
    EXPECT_EQ(local_.server().request_count() - local_before, c.local ? 1u : 0u);
    EXPECT_EQ(remote_.server().request_count() - remote_before, c.local ? 0u : 1u);
    if (c.local) {
      auto got = local_.last();
      EXPECT_NE(got.body.find(R"("model":"local-m")"), std::string::npos) << got.body;
      EXPECT_FALSE(got.header("authorization").has_value());
      EXPECT_EQ(got.target, "/v1/chat/completions");
    } else {
      auto got = remote_.last();
      EXPECT_NE(got.body.find(R"("model":")" + c.model + "\""), std::string::npos);
      EXPECT_EQ(got.header("authorization"), "Bearer client-token");
      EXPECT_EQ(got.target, "/v1/chat/completions");
    }
    if (!c.log.empty()) {
      EXPECT_EQ(logs_.matching(c.log).size(), logged_before + 1);
    }
    server_.reset();
  }
}

TEST_F(ChatTest, LocalPathTruncatesAndDirectModelDoesNot) {
  start("  confidence_threshold: 0.8\n");
  // 20,000 bytes of history do not fit a budget of 6144 (size budget 12,288).
  const std::string big(20000, 'a');
  const std::string body = R"({"model":"gpt-x","messages":[{"role":"system","content":"sys"},)"
                           R"({"role":"user","content":")" + big + R"("},{"role":"assistant","content":"ok"},)"
                           R"({"role":"user","content":"list the files"}],"temperature":0.5})";
  auto r = chat(body);
  EXPECT_EQ(r.status, 200);
  auto got = local_.last();
  EXPECT_EQ(got.body,
            R"({"model":"local-m","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"list the files"}],"temperature":0.5})");
  EXPECT_EQ(logs_.matching("messages 2/4").size(), 1u);

  // Naming the local model sends everything as received.
  std::string direct = body;
  direct.replace(direct.find("gpt-x"), 5, "local-m");
  r = chat(direct);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(local_.last().body.find(big), std::string::npos);
}

TEST_F(ChatTest, DeveloperMessagesAreSystemMessagesOnlyForTheLocalServer) {
  start();
  const std::string messages = R"([{"role":"developer","content":"d"},{"role":"user","content":"list the files"}])";
  chat(R"({"model":"gpt-x","messages":)" + messages + "}");
  EXPECT_EQ(local_.last().body,
            R"({"model":"local-m","messages":[{"role":"system","content":"d"},{"role":"user","content":"list the files"}]})");
  chat(R"({"model":"gpt-x","messages":)" + messages + "}", {"x-varnhold-bypass: true"});
  EXPECT_EQ(remote_.last().body, R"({"model":"gpt-x","messages":)" + messages + "}");
}

TEST_F(ChatTest, NothingFitsFallsBackToRemote) {
  start();
  const std::string big(12089, 'b');  // 12,089 + 200 > 12,288
  auto r = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files )" + big + R"("}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(remote_.server().request_count(), 1u);
  EXPECT_EQ(local_.server().request_count(), 0u);
  EXPECT_EQ(logs_.matching("Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, "
                           "falling back")
                .size(),
            1u);
}

TEST_F(ChatTest, LocalOnlyIntentThatDoesNotFitIsRefused) {
  start("  local_only_intents: [shell]\n");
  const std::string big(12089, 'b');
  auto r = chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files )" + big + R"("}]})",
                {"x-varnhold-bypass: true"});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"LOCAL_ONLY","message":"intent SHELL is local-only)")) << r.body;
  EXPECT_EQ(local_.server().request_count() + remote_.server().request_count(), 0u);
  EXPECT_NE(server_->stats().find(R"("local_only_refusals":1)"), std::string::npos);
  // One that fits goes local even with the bypass header.
  r = chat(chat_body("gpt-x", "list the files"), {"x-varnhold-bypass: true"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  EXPECT_EQ(local_.server().request_count(), 1u);
}

TEST_F(ChatTest, AuthorizationAndUserAgentTable) {
  start("", "  - {name: keyed, url: \"" + remote_.server().url("/v1") +
                "\", api_key: sk-conf, user_agent: agent/2, models: [m-keyed]}\n");
  chat(chat_body("m-keyed", "write a poem"), {"authorization: Bearer client"});
  EXPECT_EQ(remote_.last().header("authorization"), "Bearer sk-conf");
  EXPECT_EQ(remote_.last().header("user-agent"), "agent/2");

  chat(chat_body("other", "write a poem"), {"authorization: Basic abc=="});
  EXPECT_EQ(remote_.last().header("authorization"), "Basic abc==");
  EXPECT_FALSE(remote_.last().header("user-agent").has_value());

  chat(chat_body("other", "write a poem"));
  EXPECT_FALSE(remote_.last().header("authorization").has_value());

  chat(chat_body("other", "write a poem"), {"authorization: Bearer t\xC3\xA9st"});
  EXPECT_FALSE(remote_.last().header("authorization").has_value());

  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("sk-conf"), std::string::npos) << line;
}

TEST_F(ChatTest, RequestIdEchoedOnlyOnTheRemotePath) {
  start();
  EXPECT_EQ(chat(chat_body("gpt-x", "write a poem")).header("x-varnhold-request-id"), "abc");
  EXPECT_FALSE(chat(chat_body("gpt-x", "write a poem"), {"x-varnhold-bypass: true"}).header("x-varnhold-request-id"));
  local_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.respond(200, kUsageBody, {{"x-request-id", "loc"}});
  });
  auto local = chat(chat_body("local-m", "hello"));
  EXPECT_FALSE(local.header("x-varnhold-request-id"));
  EXPECT_EQ(local.header("content-type"), "application/json");
}

TEST_F(ChatTest, ErrorStatusesAndOddBodiesPassThrough) {
  start();
  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.respond(429, R"({"error":{"message":"slow down"}})",
              {{"content-type", "application/json"}, {"retry-after-ms", "1500"}, {"x-ratelimit-limit-tokens", "9"},
               {"set-cookie", "no"}});
  });
  auto r = chat(chat_body("m", "write a poem"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("retry-after-ms"), "1500");
  EXPECT_EQ(r.header("x-ratelimit-limit-tokens"), "9");
  EXPECT_FALSE(r.header("set-cookie").has_value());  // no other upstream header is passed on
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");

  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.respond(502, "<html>bad gateway</html>", {{"content-type", "text/html"}});
  });
  r = chat(chat_body("m", "write a poem"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "<html>bad gateway</html>");
  EXPECT_EQ(r.header("content-type"), "application/json");
  r = chat(chat_body("m", "write a poem"), {"x-varnhold-bypass: TRUE"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("x-varnhold-route"), "bypass");
  EXPECT_EQ(logs_.matching("Non-stream complete (model=m elapsed=").size(), 2u);
  EXPECT_EQ(logs_.matching("status=429 Too Many Requests)").size(), 1u);

  const std::string stats = server_->stats();
  // The 429 counts with 0 tokens, the HTML page does not count, the bypass counts.
  EXPECT_NE(stats.find(R"("remote":{"bypass_requests":1,"input_tokens":0,"output_tokens":0,"requests":1,)"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("m":{"input_tokens":0,"output_tokens":0,"requests":2,"stream_requests":0)"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("requests_processed":3)"), std::string::npos);
}

TEST_F(ChatTest, UnknownKeysAreForwardedAfterTheKnownOnes) {
  start();
  chat(R"({"model":"m","frequency_penalty":1,"messages":[{"role":"user","content":"write a poem","x":1}],)"
       R"("stop":["a"],"temperature":null,"tool_choice":"auto","response_format":{"type": "json_object"}})");
  EXPECT_EQ(remote_.last().body,
            R"({"model":"m","messages":[{"role":"user","content":"write a poem","x":1}],"tool_choice":"auto",)"
            R"("stop":["a"],"frequency_penalty":1,"response_format":{"type": "json_object"}})");
}

TEST_F(ChatTest, UnreachableServersAnswer502WithoutRetry) {
  std::uint16_t closed_port;
  {
    FakeServer gone([](const ReceivedRequest&, FakeConnection&) {});
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  server_ = std::make_unique<TestServer>("server: {upstream_url: \"" + closed + "/v1\"}\nllm: {endpoint: \"" + closed +
                                         "/v1/chat/completions\", model: local-m}\n");
  auto r = chat(chat_body("m", "write a poem"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: Failed to connect to 127.0.0.1 port )"))
      << r.body;
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");  // the decision's answer, though no server gave one
  auto lines = logs_.matching("Non-stream connect failed (model=m elapsed=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("connect=true timeout=false): Failed to connect"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("→ Connection refused"), std::string::npos) << lines[0];

  // A request naming the local model has no other place: it gets the local failure.
  r = chat(chat_body("local-m", "list the files"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Failed to call local LLM: "), std::string::npos) << r.body;
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  EXPECT_EQ(logs_.matching("Local LLM failed (model=local-m elapsed=").size(), 1u);
  EXPECT_EQ(logs_.matching("Non-stream connect failed").size(), 1u);  // no retry remotely

  // The classifier's choice goes where it would have gone without the classifier: unreachable too.
  r = chat(chat_body("m", "list the files"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Fallback to remote failed: Failed to connect"), std::string::npos) << r.body;
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");
  EXPECT_EQ(logs_.matching("Local LLM failed (model=local-m elapsed=").size(), 1u);  // the WARN line says it
  EXPECT_EQ(logs_.matching("Local model unavailable — sent remote (reason=Failed to connect").size(), 1u);

  r = chat(chat_body("m", "write a poem"), {"x-varnhold-bypass: true"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("x-varnhold-route"), "bypass");
  EXPECT_EQ(logs_.matching("Non-stream connect failed (model=m elapsed=").size(), 2u);  // its own ERROR line
}

// A whole answer that cannot be read to its end: cut short, or longer than the buffer limit (the
// transfer is then cancelled at once). Each gets 502 and its ERROR line.
TEST_F(ChatTest, WholeAnswersThatCannotBeReadAnswer502WithAnErrorLine) {
  std::atomic<std::size_t> endless_sent{0};
  remote_.set([&](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "application/json"}});
    const std::string piece(64 * 1024, ' ');
    // Ends only when the proxy drops the connection (or after 64 MiB, so that a failing build stops).
    while (endless_sent < (64u << 20) && c.write_chunk(piece)) endless_sent += piece.size();
  });
  local_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"id\"");
    c.close();
  });
  server_ = std::make_unique<TestServer>(
      "server: {upstream_url: \"" + remote_.server().url("/v1") + "\", upstream_timeout_secs: 0, " +
      "max_buffered_answer_mb: 1}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
      "\", model: local-m}\n");

  auto r = chat(chat_body("m", "write a poem"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )"
      R"x(answer larger than server.max_buffered_answer_mb (1 MiB)"}})x");
  EXPECT_LT(endless_sent.load(), 16u << 20);  // cut near the limit, not read to the end
  auto lines = logs_.matching("Non-stream read failed (model=m elapsed=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR ")) << lines[0];
  EXPECT_NE(
      lines[0].find("status=200 OK timeout=false): answer larger than server.max_buffered_answer_mb (1 MiB)"),
      std::string::npos)
      << lines[0];

  r = chat(chat_body("m", "list the files"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Failed to read local LLM response: "), std::string::npos) << r.body;
  lines = logs_.matching("Local LLM read failed (model=local-m elapsed=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR ")) << lines[0];
}

TEST_F(ChatTest, ClientDisconnectCancelsTheUpstreamTransfer) {
  remote_.set([](const ReceivedRequest&, FakeConnection& c) { c.wait_peer_closed(10s); });
  start();
  HttpOptions options;
  options.timeout = 300ms;  // the client gives up while the upstream is still thinking
  auto r = http(server_->url("/v1/chat/completions"), chat_body("m", "write a poem"), options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(remote_.server().wait_until([&] { return remote_.server().connections_closed_by_peer() == 1; }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logs_.matching("Non-stream").empty());
  EXPECT_NE(server_->stats().find(R"("per_model":{})"), std::string::npos);
}

// A local 400 that is no context overflow is an answer of the local model: counted as one.
TEST_F(ChatTest, ALocalRefusalThatIsNoOverflowCountsAsALocalAnswer) {
  start();
  local_.respond(400, R"({"error":{"message":"bad parameter: top_k"}})");
  auto r = chat(chat_body("local-m", "hi"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(remote_.server().request_count(), 0u);
  const std::string stats = server_->stats();
  EXPECT_NE(stats.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":1,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("local-m":{)"), std::string::npos) << stats;
}

TEST_F(ChatTest, StatsAddUpAcrossAMix) {
  start();
  for (int i = 0; i < 3; ++i) chat(chat_body("m", "write a poem"));
  chat(chat_body("m", "list the files"));
  chat(chat_body("m", "write a poem"), {"x-varnhold-bypass: true"});
  const std::string stats = server_->stats();
  EXPECT_NE(stats.find(R"("llm":{"input_tokens":10,"output_tokens":5,"requests":1,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("remote":{"bypass_requests":1,"input_tokens":40,"output_tokens":20,"requests":3,)"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("local-m":{"input_tokens":10,"output_tokens":5,"requests":1,)"), std::string::npos);
  EXPECT_NE(stats.find(R"("m":{"input_tokens":40,"output_tokens":20,"requests":4,"stream_requests":0,"total_tokens":60})"),
            std::string::npos);
  EXPECT_NE(stats.find(R"("requests_processed":5)"), std::string::npos);
}

}  // namespace
}  // namespace varnhold::testing
