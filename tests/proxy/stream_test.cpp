// Streaming chat end to end: relay through the tap, local-first routing, the
// context-overflow fallback, failures in the middle, and clients that leave.
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// Awkward but valid event framing: a usage event split inside its JSON, CR LF, "data:" without a space.
const std::vector<std::string> kAwkwardStream = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n",
    "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n: comment\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_to",
    "kens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n",
};

// Concatenates the scripted chunks, so comparisons with a received body check the bytes and their
// order but not where the chunk boundaries fell.
std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (auto& p : parts) all += p;
  return all;
}

// What a client that did not ask for usage receives of kAwkwardStream: everything but the
// usage-only event (its comment line, data line and blank line).
std::string without_usage_event() {
  // The erased range runs from the comment line up to the final event, so the split usage JSON and
  // the blank line ending it go too. What remains is the "Hel" event with CR LF, the "lo" event
  // with its blank line, then "data: [DONE]" and a blank line. If kAwkwardStream loses either
  // marker, find returns npos and this arithmetic no longer holds.
  std::string all = joined(kAwkwardStream);
  const auto from = all.find(": comment\n");
  const auto to = all.find("data: [DONE]");
  return all.erase(from, to - from);
}

// Has the same fields in the same order as the body the relay test expects upstream when the
// client left stream_options out, so both kinds of client lead to the same upstream request.
constexpr std::string_view kAskUsage =
    R"({"model":"m","messages":[{"role":"user","content":"write a poem"}],"stream":true,)"
    R"("stream_options":{"include_usage":true}})";

// Fixture with two fake upstreams and a server under test placed between them. A test scripts
// local_ and remote_, calls start(), sends requests with chat(), then checks the reply, what the
// fakes received, the log and the counters. The fakes can be scripted again while the server runs.
class StreamTest : public ::testing::Test {
 protected:
  // Builds the configuration from the addresses of the running fakes. The extra text is appended
  // at the top level, so it must be a complete section of its own, such as "upstreams:\n  - ...".
  // A second call constructs the new server before the old one is released, and the new one is the
  // one chat() and stats() then use.
  void start(std::string extra = "", std::uint64_t timeout_secs = 5) {
    server_ = std::make_unique<TestServer>(
        "server: {upstream_url: \"" + remote_.server().url("/v1") + "\", upstream_timeout_secs: " +
        std::to_string(timeout_secs) + "}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
        "\", model: local-m}\n" + extra);
  }
  // Headers are added after those HttpOptions already holds, not in place of them. The default 20s
  // is well above the 5s upstream time-out from start(), so a stalled upstream is ended by the
  // server before the test client gives up.
  HttpResult chat(std::string_view body, std::vector<std::string> headers = {}, bool http2 = false,
                  std::chrono::milliseconds timeout = 20s) {
    HttpOptions o;
    o.headers.insert(o.headers.end(), headers.begin(), headers.end());
    o.http2 = http2;
    o.timeout = timeout;
    return http(server_->url("/v1/chat/completions"), body, o);
  }
  std::string stats() { return server_->stats(); }

  LogCapture logs_;
  ScriptedServer local_;
  ScriptedServer remote_;
  // Declared last so that it is destroyed first: the server stops while the fake upstreams and the
  // log capture it may still be using exist. Null until start() or a direct assignment, so chat()
  // and stats() must come after that.
  std::unique_ptr<TestServer> server_;
};

TEST_F(StreamTest, RemoteStreamRelayedByteForByteOverBothProtocols) {
  remote_.stream(kAwkwardStream);
  start();
  // Two requests per protocol give four streams in total, which is the number the log and counter
  // checks below rely on.
  for (bool http2 : {false, true}) {
    // A client that asks for usage gets every byte.
    auto asked = chat(kAskUsage, {}, http2);
    EXPECT_EQ(asked.body, joined(kAwkwardStream));
    EXPECT_EQ(asked.header("x-varnhold-route"), "remote");
    // One that did not is not sent the usage chunk Varnhold asked for on its behalf.
    auto r = chat(chat_body("m", "write a poem", true), {"authorization: Bearer c"}, http2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, without_usage_event());
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("x-accel-buffering"), "no");
    EXPECT_FALSE(r.header("x-request-id").has_value());
    EXPECT_EQ(remote_.last().header("authorization"), "Bearer c");
    // The client sent no stream_options, yet the upstream request carries include_usage: this is
    // how tokens can be counted for a client that never sees the usage event.
    EXPECT_EQ(remote_.last().body,
              R"({"model":"m","messages":[{"role":"user","content":"write a poem"}],"stream":true,)"
              R"("stream_options":{"include_usage":true}})");
  }
  // Both count the bytes received and the usage, withheld or not.
  ASSERT_TRUE(logs_.wait_for("bytes=" + std::to_string(joined(kAwkwardStream).size()), 2s));
  // The wait above returns at the first matching line, while four are needed, so this polls for up
  // to 100 × 20ms = 2s. The completion line may be written after the client already has its whole
  // body.
  for (int i = 0; i < 100 && logs_.matching("INFO Stream complete (model=m elapsed=").size() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs_.matching("INFO Stream complete (model=m elapsed=").size(), 4u);
  const std::string s = stats();
  // Each of the four streams reports 7 input and 3 output tokens, hence 4 × 7 = 28 and 4 × 3 = 12.
  // Streams have counters of their own, so the plain request and token counters stay at 0.
  EXPECT_NE(s.find(R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
                   R"("stream_input_tokens":28,"stream_mid_errors":0,"stream_output_tokens":12,"stream_requests":4,)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("m":{"input_tokens":28,"output_tokens":12,"requests":0,"stream_requests":4,)"), std::string::npos);
}

TEST_F(StreamTest, ClientStreamOptionsAreKept) {
  remote_.stream(kAwkwardStream);
  start();
  chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
       R"("stream_options":{"include_usage":false}})");
  // An explicit false from the client is forwarded as it stands; the option is filled in for
  // clients that send none.
  EXPECT_NE(remote_.last().body.find(R"("stream_options":{"include_usage":false})"), std::string::npos);
}

TEST_F(StreamTest, FastLocalStreamUsesTheLocalModelName) {
  local_.stream(kAwkwardStream);
  start();
  auto r = chat(R"({"model":"gpt-x","stream":true,"messages":[{"role":"system","content":"s"},)"
                R"({"role":"assistant","content":"earlier"},{"role":"user","content":"list the files"}]})",
                {"authorization: Bearer c"});
  EXPECT_EQ(r.body, without_usage_event());
  EXPECT_EQ(r.header("x-varnhold-route"), "local");
  // The local request differs from the client's in three ways: the configured model name replaces
  // gpt-x, the assistant message is left out, and usage is asked for. Two of three messages
  // remain, which is the 2/3 in the routing log line.
  EXPECT_EQ(local_.last().body,
            R"({"model":"local-m","messages":[{"role":"system","content":"s"},{"role":"user","content":"list the files"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  // The client's credential is meant for the remote upstream and must not reach the local server.
  EXPECT_FALSE(local_.last().header("authorization").has_value());
  EXPECT_EQ(logs_.matching("INFO Fast routing: intent=SHELL conf=0.80 → local LLM, messages 2/3").size(), 1u);
  ASSERT_TRUE(logs_.wait_for("Stream complete (model=local-m", 2s));
  const std::string s = stats();
  // Local streams are counted under "llm", not "remote": one stream with 7 + 3 = 10 tokens in
  // total.
  EXPECT_NE(s.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":7,)"
                   R"("stream_output_tokens":3,"stream_requests":1,"total_tokens":10})"),
            std::string::npos)
      << s;
}

TEST_F(StreamTest, DeveloperMessagesReachTheLocalServerAsSystemMessages) {
  local_.stream(kAwkwardStream);
  start();
  chat(R"({"model":"gpt-x","stream":true,"messages":[{"role":"developer","content":"d"},)"
       R"({"role":"user","content":"list the files"}]})");
  // The developer role is rewritten to system, while the content and the message order stay the
  // same.
  EXPECT_EQ(local_.last().body,
            R"({"model":"local-m","messages":[{"role":"system","content":"d"},{"role":"user","content":"list the files"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(StreamTest, NonSuccessStatusesKeepTheirBodyTypeAndRateLimitAdvice) {
  // Two headers that tell a client when to retry and one unrelated header, to show that upstream
  // headers are passed on selectively.
  remote_.respond(429, R"({"error":"slow"})",
                  {{"retry-after", "1"}, {"x-ratelimit-remaining-requests", "0"}, {"x-other", "no"}});
  local_.respond(500, R"({"error":"broken"})");
  start();
  auto r = chat(chat_body("m", "write a poem", true));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"slow"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "0");
  EXPECT_FALSE(r.header("x-other").has_value());
  EXPECT_EQ(logs_.matching("ERROR Stream upstream returned non-2xx: 429 Too Many Requests (model=m local=false)").size(),
            1u);
  // The same prompt went to the remote upstream under model m; naming the configured local model
  // sends it to the local server instead.
  r = chat(chat_body("local-m", "write a poem", true));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"broken"})");
  EXPECT_EQ(logs_.matching("returned non-2xx: 500 Internal Server Error (model=local-m local=true)").size(), 1u);
  // The single request counted here is the 429 exchange above.
  EXPECT_EQ(remote_.server().request_count(), 1u);  // no fallback for a 500
}

// One way of choosing the credential for the fallback request, with the auth_source text the log
// must show for it.
struct FallbackCase {
  std::string name;
  // May hold the placeholder URL, because the cases are created before the fixture has a fake
  // server whose address could be written in. Empty means no upstreams section.
  std::string upstreams;      // upstreams section
  std::string client_auth;    // header line or empty
  std::string auth_source;
  // An empty optional means that the authorization header must be absent, not merely blank.
  std::optional<std::string> upstream_auth;
};

// Found by GoogleTest through argument-dependent lookup, so failures show the case name instead of
// a dump of the object's bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FallbackTest : public StreamTest, public ::testing::WithParamInterface<FallbackCase> {};

// The local server refuses the request with a context error and the remote one then streams
// normally, so the client should see a plain 200 with no trace of the first attempt. The checks
// cover the reply, the rebuilt remote request, the credential, the log sequence and the counters.
TEST_P(FallbackTest, ContextOverflowRetriesOnceOnTheRemoteUpstream) {
  const auto& p = GetParam();
  local_.respond(400, R"({"error":{"message":"the request exceeds the available context size"}})");
  remote_.stream(kAwkwardStream);
  std::string upstreams = p.upstreams;
  // The search is case-sensitive, so it skips the lower-case "url:" key and finds the placeholder
  // value; 3 is the placeholder's length.
  if (auto at = upstreams.find("URL"); at != std::string::npos) upstreams.replace(at, 3, remote_.server().url("/v1"));
  start(upstreams.empty() ? "" : "upstreams:\n" + upstreams);
  std::vector<std::string> headers;
  if (!p.client_auth.empty()) headers.push_back(p.client_auth);
  // Assistant messages are dropped from fast-routed local requests, so this long one shows that
  // the fallback is built from the client's conversation and not from the trimmed local copy.
  // Temperature must survive as well.
  const std::string body = R"({"model":"gpt-x","stream":true,"temperature":0.5,"messages":[)"
                           R"({"role":"assistant","content":")" + std::string(13000, 'a') + R"("},)"
                           R"({"role":"user","content":"run the tests"}]})";
  auto r = chat(body, headers);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, without_usage_event());
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");  // the target that answered
  // Exactly one request proves that the fallback is not repeated, and stopping here on failure
  // keeps last() from being read when nothing arrived.
  ASSERT_EQ(remote_.server().request_count(), 1u);
  // Every received message, the client's model, and the stream options sent to the local server.
  EXPECT_EQ(remote_.last().body, R"({"model":"gpt-x","messages":[{"role":"assistant","content":")" +
                                     std::string(13000, 'a') +
                                     R"("},{"role":"user","content":"run the tests"}],"temperature":0.5,"stream":true,)"
                                     R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(remote_.last().header("authorization"), p.upstream_auth);
  const auto lines = logs_.lines();
  std::vector<std::string> fallback_lines;
  // Collects the error lines in the order logged, so the indexes below check the sequence: local
  // refusal, decision, request, result. The count is asserted first because an extra or missing
  // line would shift them.
  for (auto& l : lines)
    if (l.starts_with("ERROR")) fallback_lines.push_back(l);
  ASSERT_EQ(fallback_lines.size(), 4u);
  EXPECT_EQ(fallback_lines[0],
            R"(ERROR Local LLM 400 (model=gpt-x): {"error":{"message":"the request exceeds the available context size"}})");
  EXPECT_EQ(fallback_lines[1], "ERROR Context overflow — falling back to remote for model=gpt-x");
  EXPECT_EQ(fallback_lines[2], "ERROR Fallback request: url=" + remote_.server().url("/v1/chat/completions") +
                                   " model=gpt-x auth_source=" + p.auth_source);
  EXPECT_EQ(fallback_lines[3], "ERROR Fallback to remote succeeded: status=200 OK");
  ASSERT_TRUE(logs_.wait_for("Stream complete (model=gpt-x", 2s));
  const std::string s = stats();
  // The stream is counted where it was first sent, with no tokens, since the local server produced
  // none.
  EXPECT_NE(s.find(R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":1,"total_tokens":0})"),
            std::string::npos)
      << s;  // the request counts once, as a local stream
  EXPECT_NE(s.find(R"("stream_input_tokens":7,"stream_mid_errors":0,"stream_output_tokens":3,"stream_requests":0,)"),
            std::string::npos)
      << s;  // its usage counts as remote
}

// The cases run in order of precedence: a key configured for the model replaces the client's
// header, the client's header is used when no key is configured, and with neither no header is
// sent. The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AuthSources, FallbackTest,
    ::testing::Values(FallbackCase{"configured_key", "  - {name: u, url: \"URL\", api_key: sk-1, models: [gpt-x]}\n",
                                   "authorization: Bearer client", "upstream-config", "Bearer sk-1"},
                      FallbackCase{"client_value", "", "authorization: Bearer client", "client-passthrough",
                                   "Bearer client"},
                      FallbackCase{"none", "", "", "none", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamTest, FallbackOutcomes) {
  start();
  // "Context" with a capital C and no "exceed" is no overflow: the local 400 is passed on as JSON.
  local_.respond(400, R"({"error":"Context window is fine, bad parameter"})");
  auto r = chat(chat_body("local-m", "hi", true));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Context window is fine, bad parameter"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(remote_.server().request_count(), 0u);

  // The remote upstream refuses the fallback: its status and body as JSON.
  local_.respond(400, "context length exceeded");
  remote_.respond(401, R"({"error":"no key"})");
  // The overflow text is plain this time, not JSON, and still triggers the fallback. The client
  // gets the remote's 401 rather than the local 400 that caused it.
  r = chat(chat_body("local-m", "hi", true));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"no key"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(logs_.matching(R"(ERROR Fallback to remote failed: status=401 Unauthorized body={"error":"no key"})").size(),
            1u);
}

TEST_F(StreamTest, FallbackToAnUnreachableUpstreamStartsNoProbe) {
  // The inner scope lets a fake server obtain a port and then release it, leaving a port number on
  // which connections are refused.
  std::uint16_t closed;
  { FakeServer gone([](const ReceivedRequest&, FakeConnection&) {}); closed = gone.port(); }
  local_.respond(400, "context length exceeded");
  // Configured by hand because start() would point the upstream at the live remote_; only the
  // local server may be reachable here.
  server_ = std::make_unique<TestServer>("server: {upstream_url: \"http://127.0.0.1:" + std::to_string(closed) +
                                         "/v1\"}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
                                         "\", model: local-m}\n");
  auto r = chat(chat_body("local-m", "hi", true));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Fallback to remote failed: Failed to connect"), std::string::npos) << r.body;
  // A line that must not appear cannot be waited for, so a late probe gets 200ms to show up before
  // the log is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(logs_.matching("TCP probe").empty());
}

TEST_F(StreamTest, FailedSendsAnswer502AndProbeTheRemoteHost) {
  std::uint16_t closed;
  { FakeServer gone([](const ReceivedRequest&, FakeConnection&) {}); closed = gone.port(); }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed);
  // Both the remote upstream and the local endpoint use the closed port, so either route fails to
  // connect.
  server_ = std::make_unique<TestServer>("server: {upstream_url: \"" + base + "/v1\"}\nllm: {endpoint: \"" + base +
                                         "/v1/chat/completions\", model: local-m}\n");
  auto r = chat(chat_body("m", "write a poem", true));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Failed to call upstream: Failed to connect to 127.0.0.1"), std::string::npos);
  auto failed = logs_.matching("ERROR Stream connect failed (model=m elapsed=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("connect=true timeout=false body=false decode=false): Failed to connect"), std::string::npos)
      << failed[0];
  EXPECT_NE(failed[0].find(" | debug: "), std::string::npos);
  // The probe result is logged separately from the reply, hence the wait. It also has to be in the
  // log before the second request, because the final check counts probe lines.
  EXPECT_TRUE(logs_.wait_for("ERROR TCP probe 127.0.0.1:" + std::to_string(closed) + " → unreachable: Connection refused",
                             6s));

  r = chat(chat_body("local-m", "hi", true));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Upstream error: Failed to call upstream: "), std::string::npos);
  EXPECT_EQ(logs_.matching("ERROR Local LLM stream failed (model=local-m elapsed=").size(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs_.matching("TCP probe").size(), 1u);  // none for the local server
}

TEST_F(StreamTest, UpstreamCutOrStalledMidStreamEndsTheAnswerAbnormally) {
  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk("data: {\"a\":1}\n\n");
    // The pause lets the chunk be relayed before the reset, which could otherwise discard data not
    // yet read.
    c.sleep(50ms);
    c.reset();
  });
  start();
  auto r = chat(chat_body("m", "write a poem", true));
  // The status line has already gone out when the upstream breaks off, so the failure can show
  // only as a body without a proper end.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: {\"a\":1}\n\n");
  EXPECT_FALSE(r.error.empty());  // no proper end of body
  ASSERT_TRUE(logs_.wait_for("ERROR Stream mid-response disconnect (model=m elapsed=", 2s));
  // The event is 15 bytes: "data: " is 6, the JSON object 7 and the two line feeds 2. Bytes
  // relayed before the cut are still reported.
  EXPECT_EQ(logs_.matching("bytes=15 connect=false timeout=false").size(), 1u);
  EXPECT_NE(stats().find(R"("stream_mid_errors":1)"), std::string::npos);

  // A stream still running when the client's total time-out expires ends as a time-out.
  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk("data: {}\n\n");
    c.sleep(3s);
  });
  // The 1s upstream time-out is shorter than the 3s the handler stays silent, so the time-out
  // comes before the handler returns. The new server takes this request, over HTTP/2.
  start("", 1);
  r = chat(chat_body("m", "write a poem", true), {}, true);
  EXPECT_EQ(r.body, "data: {}\n\n");
  EXPECT_FALSE(r.error.empty());
  // The log capture is shared with the first half, but that disconnect was logged with
  // timeout=false, so this text can come only from the second request.
  ASSERT_TRUE(logs_.wait_for("timeout=true): Operation timed out", 3s)) << logs_.lines().back();
}

TEST_F(StreamTest, ClientLeavingMidStreamCancelsTheUpstream) {
  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    // Up to 200 chunks 20ms apart last about 4s, far beyond the client's 300ms. The loop ends
    // early once a write fails, and the handler then waits so that the close comes from the server
    // under test and not from the fake.
    for (int i = 0; i < 200 && c.write_chunk("data: {\"n\":1}\n\n"); ++i) c.sleep(20ms);
    c.wait_peer_closed(5s);
  });
  start();
  for (bool http2 : {false, true}) {
    // The counter keeps growing across both protocols, so each pass compares with its own starting
    // value.
    const auto before = remote_.server().connections_closed_by_peer();
    auto r = chat(chat_body("m", "write a poem", true), {}, http2, 300ms);
    EXPECT_FALSE(r.error.empty());
    // The 300ms client time-out plus this 3s limit is still less than the roughly 4s of scripted
    // stream, so the connection has to be closed while the upstream is still sending.
    EXPECT_TRUE(remote_.server().wait_until(
        [&] { return remote_.server().connections_closed_by_peer() > before; }, 3s))
        << (http2 ? "http2" : "http1");
  }
  std::this_thread::sleep_for(100ms);
  // A client that leaves is neither a completed stream nor an upstream failure: no completion
  // line, no mid-response error and no increase in the error counter.
  EXPECT_TRUE(logs_.matching("Stream complete").empty());
  EXPECT_TRUE(logs_.matching("mid-response").empty());
  EXPECT_NE(stats().find(R"("stream_mid_errors":0)"), std::string::npos);
}

}  // namespace
}  // namespace varnhold::testing
