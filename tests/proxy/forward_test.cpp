// Every other /v1 path forwarded end to end: server choice, headers both ways, answers
// relayed as they come with their usage counted, limits and failures.
#include "fakes/counting_upstream.hpp"
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// The 8 prompt tokens are what one embeddings call adds to the input count; there is no completion
// count here.
constexpr std::string_view kEmbeddings =
    R"({"object":"list","data":[{"embedding":[0.1]}],"usage":{"prompt_tokens":8,"total_tokens":8}})";

// The headers mix fields that must reach the client with hop-by-hop ones that must not. "x-hop"
// counts as hop-by-hop just because the "connection" field names it.
ScriptedServer::Handler embeddings_answer() {
  return [](const ReceivedRequest&, FakeConnection& c) {
    c.respond(200, kEmbeddings,
              {{"content-type", "application/json"}, {"x-request-id", "req-1"}, {"openai-processing-ms", "5"},
               {"retry-after", "2"}, {"connection", "close, x-hop"}, {"x-hop", "gone"}, {"keep-alive", "timeout=5"}});
  };
}

// Three scripted upstreams stand behind one proxy: local_ is the llm endpoint, remote_ the default
// upstream and listed_ the entry named "keyed". Which of them received a request shows how the
// proxy chose.
class ForwardTest : public ::testing::Test {
 protected:
  // Builds the proxy when the test asks for it, so a test can script its upstreams or pick limits
  // first. extra_server is spliced into the inline YAML map and must begin with a comma, as in ",
  // max_forward_body_mb: 1".
  void start(std::string extra_server = "") {
    server_ = std::make_unique<TestServer>(
        "server: {upstream_url: \"" + remote_.server().url("/v1") + "\", upstream_timeout_secs: 5" + extra_server +
        "}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") + "\", model: local-m}\n" +
        "upstreams:\n  - {name: keyed, url: \"" + listed_.server().url("/v1") +
        "\", api_key: sk-conf, user_agent: agent/2, models: [m-keyed]}\n" +
        // The same model on the other API, whose entries these paths never use.
        "  - {name: claude, api: anthropic, url: \"" + remote_.server().url("") + "\", models: [m-keyed]}\n");
  }
  HttpResult send(std::string_view path, std::string_view body, std::vector<std::string> headers = {},
                  std::string method = "POST") {
    HttpOptions o;
    o.method = std::move(method);
    // A caller's own content type replaces the default headers instead of being sent beside them.
    // The match is case-sensitive, so tests write the name in lower case.
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const std::string& h) { return h.starts_with("content-type:"); });
    if (typed) o.headers.clear();
    o.headers.insert(o.headers.end(), headers.begin(), headers.end());
    return http(server_->url(path), body, o);
  }
  rapidjson::Document stats() {
    rapidjson::Document d;
    // This form of Parse copies strings into the document, so the temporary text may go away at
    // the end of the statement.
    d.Parse(server_->stats().c_str());
    return d;
  }

  // Members are destroyed in reverse order: the proxy stops first, then the upstreams, and the log
  // capture last, since running threads may still write to its sink.
  LogCapture logs_;
  ScriptedServer local_{embeddings_answer()};
  ScriptedServer remote_{embeddings_answer()};
  ScriptedServer listed_{embeddings_answer()};
  std::unique_ptr<TestServer> server_;
};

TEST_F(ForwardTest, TheBodysModelOrTheHeaderPicksTheServer) {
  start();
  // An empty authorization means that the server must receive no such header at all.
  struct Case {
    std::string model;
    std::vector<std::string> headers;
    ScriptedServer* expected;
    std::optional<std::string> authorization;  // as the server sees it
    std::string upstream_name;                 // in the log line
  };
  // In order: the llm model goes to the local server with the client's credentials removed; a
  // listed model gets the configured key in place of the client's; an unlisted one goes to the
  // default upstream with the client's key kept; and the header beats the model, sending "local-m"
  // to "keyed".
  const Case cases[] = {
      {"local-m", {"authorization: Bearer client", "x-api-key: k", "cookie: c=1"}, &local_, std::nullopt, "local"},
      {"m-keyed", {"authorization: Bearer client"}, &listed_, "Bearer sk-conf", "keyed"},
      {"text-embedding-3-small", {"authorization: Bearer client"}, &remote_, "Bearer client", "default"},
      {"local-m", {"x-varnhold-upstream: keyed"}, &listed_, "Bearer sk-conf", "keyed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " → " + c.upstream_name);
    const std::string body = R"({"input":"hello","model":")" + c.model + R"("})";
    auto r = send("/v1/embeddings?api-version=2", body, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kEmbeddings);
    const auto got = c.expected->last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/embeddings?api-version=2");
    EXPECT_EQ(got.body, body);  // byte for byte
    EXPECT_EQ(got.header("authorization"), c.authorization);
    if (c.expected == &local_) {
      EXPECT_FALSE(got.header("x-api-key").has_value());
      EXPECT_FALSE(got.header("cookie").has_value());
    }
    // Two cases share the model "local-m", so the upstream name in the text keeps their log lines
    // apart, and exactly one line must match for each case.
    EXPECT_EQ(logs_.matching("INFO Forward complete (method=POST path=/v1/embeddings model=" + c.model +
                             " upstream=" + c.upstream_name + " status=200 OK elapsed=")
                  .size(),
              1u);
  }
  // "claude" is configured, but for the other API, so on these paths it must be refused just like
  // a name that does not exist.
  for (const std::string name : {"nope", "claude"}) {
    auto unknown = send("/v1/embeddings", R"({"model":"m"})", {"x-varnhold-upstream: " + name});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.body.find(R"("code":"unknown_upstream")"), std::string::npos) << unknown.body;
    EXPECT_NE(unknown.body.find("'" + name + "'"), std::string::npos);
  }
  // Without a model (a GET, a multipart upload), the default upstream.
  auto files = send("/v1/files?purpose=batch", "", {}, "GET");
  EXPECT_EQ(files.status, 200);
  EXPECT_EQ(remote_.last().method, "GET");
  EXPECT_EQ(remote_.last().target, "/v1/files?purpose=batch");
  EXPECT_EQ(remote_.last().body, "");
}

// The path sent is the base path plus the received one: nothing may climb out of the base or be
// decoded into a separator by the upstream, whichever protocol the client speaks.
TEST_F(ForwardTest, PathsThatLeaveTheBaseAreRefusedBeforeAnythingIsSent) {
  start();
  // Covers plain dot segments, encoded dots in upper, lower and mixed case, encoded slashes and
  // backslashes, a raw backslash and empty segments. A single dot is refused as well as a double
  // one.
  const std::string refused[] = {
      "/v1/../../admin",        "/v1/./models/../../x", "/v1/%2e%2e/admin",     "/v1/%2E%2e/%2e./x",
      "/v1/.%2E/x",             "/v1/embeddings/.",     "/v1/a%2fb",            "/v1/a%2F..%2Fb",
      "/v1/a%5cb",              "/v1/a\\b",           "/v1//embeddings",      "/v1/embeddings//x?q=1",
      "/v1/%2e",
  };
  for (const bool http2 : {false, true}) {
    for (const std::string& path : refused) {
      SCOPED_TRACE(path + (http2 ? " h2c" : " http1"));
      HttpOptions o;
      o.http2 = http2;
      // Calls http() directly because send() has no way to choose the protocol. The harness has
      // curl send paths as written; otherwise curl would resolve the dot segments itself and the
      // proxy would not see them.
      auto r = http(server_->url(path), R"({"model":"m-keyed"})", o);
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find(R"("code":"invalid_path")"), std::string::npos) << r.body;
    }
  }
  // A sum of zero over the three upstreams shows that the refusal came before a server was
  // contacted, not after.
  EXPECT_EQ(listed_.server().request_count() + remote_.server().request_count() + local_.server().request_count(), 0u);
  // Dots inside a segment and encoded characters other than separators pass.
  for (const std::string path : {"/v1/files/file-1.jsonl", "/v1/files/a..b", "/v1/files/%41bc", "/v1/files/"}) {
    auto r = send(path, "", {}, "GET");
    EXPECT_EQ(r.status, 200) << path;
    // The target must match as text: "%41bc" has to arrive still encoded, not as "Abc", and the
    // trailing slash has to survive.
    EXPECT_EQ(remote_.last().target, path);
  }
}

TEST_F(ForwardTest, HeadersPassEndToEndButHopByHopAndOwnOnes) {
  start();
  // "x-secret-hop" is an ordinary field made hop-by-hop by the "connection" header beside it, so
  // both have to be dropped. The model leads to the entry with its own user agent.
  auto r = send("/v1/embeddings", R"({"model":"m-keyed"})",
                {"connection: x-secret-hop", "x-secret-hop: 1", "te: trailers", "x-varnhold-bypass: true",
                 "accept-encoding: gzip", "user-agent: client/1", "openai-organization: org-1", "x-custom: yes"});
  ASSERT_EQ(r.status, 200);
  const auto got = listed_.last();
  EXPECT_FALSE(got.header("x-secret-hop").has_value());
  EXPECT_FALSE(got.header("te").has_value());
  EXPECT_FALSE(got.header("x-varnhold-bypass").has_value());
  // The client offered gzip, but the upstream is asked for an unencoded answer.
  EXPECT_EQ(got.header("accept-encoding"), "identity");
  // The user agent configured for the entry wins over the client's "client/1".
  EXPECT_EQ(got.header("user-agent"), "agent/2");
  EXPECT_EQ(got.header("openai-organization"), "org-1");
  EXPECT_EQ(got.header("x-custom"), "yes");
  // The answer keeps the upstream's fields, less its hop-by-hop ones.
  EXPECT_EQ(r.header("x-request-id"), "req-1");
  EXPECT_EQ(r.header("openai-processing-ms"), "5");
  EXPECT_EQ(r.header("retry-after"), "2");
  EXPECT_FALSE(r.header("x-hop").has_value());
  EXPECT_FALSE(r.header("keep-alive").has_value());
}

TEST_F(ForwardTest, ResponsesEventStreamRelayedByteForByteWithUsageCounted) {
  // A "response.completed" event far larger than the tap's line limit, split anywhere.
  const std::string big(100000, 'x');
  // The large event is cut after 60000 of its 100000 filler characters, so one JSON string spans
  // two writes. The inner "usage" holds a mere string and sits within the output; the count must
  // come from the object next to "output" in the response.
  const std::vector<std::string> events = {
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"text\":\"" +
          big.substr(0, 60000),
      big.substr(60000) + "\",\"usage\":\"not this one\"}],\"usage\":{\"input_tokens\":11,\"output_tokens\":4,"
                          "\"input_tokens_details\":{\"cached_tokens\":3}}}}\n\n",
  };
  remote_.stream(events);
  start();
  auto r = send("/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, events[0] + events[1] + events[2]);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // The client can hold the whole body before the proxy has finished its own bookkeeping, so the
  // test waits for the completion line before it reads the counters.
  ASSERT_TRUE(logs_.wait_for("Forward complete (method=POST path=/v1/responses", 2s));
  auto s = stats();
  const auto& e = s["endpoints"]["/v1/responses"];
  EXPECT_EQ(e["requests"].GetUint64(), 1u);
  EXPECT_EQ(e["input_tokens"].GetUint64(), 11u);
  EXPECT_EQ(e["output_tokens"].GetUint64(), 4u);
  // Comes from cached_tokens inside input_tokens_details; the input count above stays at the full
  // 11.
  EXPECT_EQ(e["cache_read_input_tokens"].GetUint64(), 3u);
  EXPECT_EQ(e["errors"].GetUint64(), 0u);
  EXPECT_EQ(s["per_model"]["gpt-x"]["requests"].GetUint64(), 1u);
  EXPECT_EQ(s["per_model"]["gpt-x"]["input_tokens"].GetUint64(), 11u);
}

TEST_F(ForwardTest, EndpointsAddUpAcrossAMix) {
  start();
  send("/v1/embeddings", R"({"model":"m-keyed"})");
  send("/v1/embeddings", R"({"model":"local-m"})");
  // Set after the two embeddings calls, so just the speech request, whose model goes to the
  // default upstream, meets the 429.
  remote_.respond(429, R"({"error":{"message":"slow"}})");
  send("/v1/audio/speech", R"({"model":"tts-1"})");
  ASSERT_TRUE(logs_.wait_for("path=/v1/audio/speech", 2s));
  auto s = stats();
  EXPECT_EQ(s["endpoints"]["/v1/embeddings"]["requests"].GetUint64(), 2u);
  // Two answers of 8 prompt tokens each, one from the listed server and one from the local one: an
  // endpoint's count spans upstreams.
  EXPECT_EQ(s["endpoints"]["/v1/embeddings"]["input_tokens"].GetUint64(), 16u);
  // "/v1/audio/speech" is counted under "/v1/audio", so the key is a shortened path here, not the
  // full one.
  EXPECT_EQ(s["endpoints"]["/v1/audio"]["requests"].GetUint64(), 1u);
  EXPECT_EQ(s["endpoints"]["/v1/audio"]["errors"].GetUint64(), 1u);
  EXPECT_EQ(s["requests_processed"].GetUint64(), 0u);  // the chat counter keeps its meaning
}

TEST_F(ForwardTest, ModelsAnswerByIdAndOtherPathsStay404) {
  start();
  auto known = send("/v1/models/m-keyed", "", {}, "GET");
  EXPECT_EQ(known.status, 200);
  // The proxy answers from its own configuration and gives the upstream's name as the owner. The
  // zero request count at the end of the test confirms that the default upstream was not asked.
  EXPECT_EQ(known.body, R"({"created":1700000000,"id":"m-keyed","object":"model","owned_by":"keyed"})");
  auto unknown = send("/v1/models/nope", "", {}, "GET");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"model_not_found","message":"The model 'nope' does not exist",)"
                          R"("param":null,"type":"invalid_request_error"}})");
  // The bare prefix, another version and a path without the prefix fall outside forwarding and get
  // an empty 404, unlike the JSON error for an unknown model.
  for (std::string path : {"/v1", "/v2/embeddings", "/embeddings"}) {
    auto r = send(path, "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  EXPECT_EQ(remote_.server().request_count(), 0u);
}

TEST_F(ForwardTest, LimitsAndFailures) {
  start(", max_forward_body_mb: 1");
  // One byte over 1 MiB, the smallest body the limit must refuse.
  auto big = send("/v1/files", std::string(1024 * 1024 + 1, 'a'), {"content-type: application/octet-stream"});
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("max_forward_body_mb (1 MiB)"), std::string::npos) << big.body;
  EXPECT_EQ(remote_.server().request_count(), 0u);

  std::uint16_t closed_port;
  {
    // The server is bound just long enough to learn a port and closed at the end of the block,
    // which leaves a port where connections are refused.
    FakeServer gone([](const ReceivedRequest&, FakeConnection&) {});
    closed_port = gone.port();
  }
  // Replaces the proxy from start(). The new one is built before the old one is destroyed, which
  // works because each takes its own free port.
  server_ = std::make_unique<TestServer>("server: {upstream_url: \"http://127.0.0.1:" + std::to_string(closed_port) +
                                         "/v1\"}\n");
  auto r = send("/v1/embeddings", R"({"model":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
      << r.body;
  EXPECT_EQ(logs_.matching("ERROR Forward failed (method=POST path=/v1/embeddings upstream=default): Failed to connect")
                .size(),
            1u);
}

TEST_F(ForwardTest, AClientLeavingMidAnswerCancelsTheUpstream) {
  // Sends the head and one chunk, then keeps the answer open, so the client's timeout falls in the
  // middle of the body.
  remote_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "application/octet-stream"}});
    c.write_chunk("first");
    c.wait_peer_closed(10s);
  });
  start();
  HttpOptions options;
  options.timeout = 300ms;
  auto r = http(server_->url("/v1/audio/speech"), R"({"model":"tts"})", options);
  EXPECT_FALSE(r.error.empty());  // the head came at once, then the client gave up on the body
  // The 3 seconds are shorter than the handler's own 10 second wait, so a pass means the proxy
  // closed the connection after its client left.
  EXPECT_TRUE(remote_.server().wait_until([&] { return remote_.server().connections_closed_by_peer() == 1; }, 3s));
}

// Uploads through curl's command line, fed from a pipe, so the test decides when each piece
// leaves; the status lands in a file.
class PipedUpload {
 public:
  // The status file is the process's and the upload's own: CTest runs the test's cases as
  // separate processes at the same time, and a shared name let one read the other's status.
  PipedUpload(const std::string& url, bool http2)
      : status_file_(::testing::TempDir() + "upload_status_" + std::to_string(::getpid()) + "_" +
                     std::to_string(next_id_++)) {
    std::signal(SIGPIPE, SIG_IGN);  // curl may stop reading once the proxy refused the body
    // With "-T -" curl reads the body from the pipe and cannot know its length, so the proxy has
    // to count bytes as they come. The answer's body is thrown away, which leaves just the status
    // code in the file.
    const std::string command = std::string("curl -sS -o /dev/null -w '%{http_code}' --max-time 20 ") +
                                (http2 ? "--http2-prior-knowledge " : "") +
                                "-X POST -H 'content-type: application/octet-stream' -T - '" + url + "' > " +
                                status_file_ + " 2>" + status_file_ + ".err";
    pipe_ = ::popen(command.c_str(), "w");
  }
  // Writes in pieces of 64 KiB with the last one cut to fit, then flushes so that the bytes leave
  // this process before the test goes on. False means curl no longer reads from the pipe.
  bool send(std::size_t bytes) {
    const std::string piece(64 * 1024, 'u');
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
      if (std::fwrite(piece.data(), 1, std::min(piece.size(), bytes - sent), pipe_) == 0) return false;
    }
    return std::fflush(pipe_) == 0;
  }
  // Closing the pipe ends the upload, and pclose then waits for curl to exit, so the status file
  // is complete when it is read. Call it once, after the last send. With no status file the result
  // is an empty string.
  std::string finish() {
    ::pclose(pipe_);
    std::FILE* f = std::fopen(status_file_.c_str(), "r");
    char status[8] = {};
    if (f != nullptr) {
      std::fgets(status, sizeof status, f);
      std::fclose(f);
    }
    std::remove(status_file_.c_str());
    std::remove((status_file_ + ".err").c_str());
    return status;
  }

 private:
  static inline int next_id_ = 0;
  std::string status_file_;
  std::FILE* pipe_ = nullptr;
};

class ForwardUploadTest : public ::testing::TestWithParam<bool> {};

// Uploads go through in pieces: the upstream sees the first bytes while the client still
// holds the last; past the limit the client gets 413 and the upstream sees the body cut short.
TEST_P(ForwardUploadTest, StreamedToTheUpstreamAndCutAtTheLimit) {
  const bool http2 = GetParam();
  {
    CountingUpstream upstream;
    TestServer server("server: {upstream_url: \"" + upstream.url() + "\", max_forward_body_mb: 64}\n");
    PipedUpload upload(server.url("/v1/audio/transcriptions"), http2);
    // 4 MiB go out while the pipe stays open. At least 1 MiB of them must reach the upstream
    // before the client ends its body, which a proxy that buffers whole uploads could not manage.
    ASSERT_TRUE(upload.send(4 << 20));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (upstream.received < (1u << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(upstream.received.load(), 1u << 20) << "nothing relayed before the client's last byte";
    EXPECT_FALSE(upstream.ended.load());
    ASSERT_TRUE(upload.send(16 << 20));
    EXPECT_EQ(upload.finish(), "200");
    EXPECT_TRUE(upstream.ended.load());
    // The 4 MiB and 16 MiB parts together make 20 MiB, well below the limit of 64.
    EXPECT_GE(upstream.received.load(), 20u << 20);
  }
  {
    CountingUpstream upstream;
    TestServer server("server: {upstream_url: \"" + upstream.url() + "\", max_forward_body_mb: 1}\n");
    PipedUpload upload(server.url("/v1/files"), http2);
    upload.send(3 << 20);  // may fail once the proxy refused the body
    EXPECT_EQ(upload.finish(), "413");
    // The client's 413 and the upstream's view of the cut travel on separate connections, so the
    // second may come later and is polled for.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!upstream.aborted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(upstream.aborted.load());
    EXPECT_FALSE(upstream.ended.load());
    // Some bytes had already been relayed when the limit was reached, so this was a cut in
    // mid-body and not a refusal up front.
    EXPECT_GT(upstream.received.load(), 0u);
  }
}

TEST(ForwardUpload, AClientLeavingMidUploadCancelsTheUpstream) {
  CountingUpstream upstream;
  TestServer server("server: {upstream_url: \"" + upstream.url() + "\"}\n");
  // A raw socket lets the test announce a length and then close before sending that much.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Announces 10 MiB, of which 1 MiB will follow.
  const std::string head =
      "POST /v1/files HTTP/1.1\r\nhost: x\r\ncontent-type: application/octet-stream\r\n"
      "content-length: 10485760\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string piece(1 << 20, 'u');
  ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the whole piece has arrived upstream, so the close below hits a transfer already
  // under way.
  while (upstream.received < piece.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ::close(fd);  // 9 MB short
  // Well before the upstream's own 10 s receive time-out.
  const auto cancelled_by = std::chrono::steady_clock::now() + 3s;
  while (!upstream.aborted && std::chrono::steady_clock::now() < cancelled_by) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(upstream.aborted.load());
  // The shortened body must not look to the upstream like a properly finished one.
  EXPECT_FALSE(upstream.ended.load());
}

// Runs the upload test once per protocol and puts a readable name in place of the parameter's
// index.
INSTANTIATE_TEST_SUITE_P(Protocols, ForwardUploadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

}  // namespace
}  // namespace varnhold::testing
