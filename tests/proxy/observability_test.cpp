// What the service tells about the requests it answered, through the real routes: /metrics after
// a known sequence, the log id of every answer, the ledger's rows (and a restart keeping them),
// cancelled requests, and who may read the observability endpoints.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fakes/scripted_server.hpp"
#include "ledger/support.hpp"
#include "metrics/exposition.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;
using metrics::testing::Exposition;
using metrics::testing::Labels;

// The whole answer reports 10, 5 and 4 tokens and the streamed one 7, 3 and 2. Since the figures
// differ, a sum in the metrics tells which answers went into it: 17 input tokens are one of each.
constexpr std::string_view kWholeAnswer =
    R"({"id":"x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})";
const std::vector<std::string> kStreamAnswer = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,"
    "\"prompt_tokens_details\":{\"cached_tokens\":2}}}\n\n",
    "data: [DONE]\n\n",
};

// A chat completions server: an event stream when the request asks for one, else a JSON body.
ScriptedServer::Handler model_server() {
  // Whole answers carry an `x-request-id` of the upstream's own, so a test can tell it from the
  // log id. Streamed answers have none.
  return [](const ReceivedRequest& r, FakeConnection& c) {
    if (r.body.find(R"("stream":true)") == std::string::npos) {
      c.respond(200, kWholeAnswer, {{"content-type", "application/json"}, {"x-request-id", "up-1"}});
      return;
    }
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    for (const auto& part : kStreamAnswer) c.write_chunk(part);
    c.end_chunked();
  };
}

// The fake server lives just long enough to be given a port; it is destroyed on return, after the
// port has been read, and nobody listens there any more.
std::uint16_t closed_port() {
  FakeServer gone([](const ReceivedRequest&, FakeConnection&) {});
  return gone.port();
}

class ObserveTest : public ::testing::Test {
 protected:
  // m-keyed is served by the "keyed" entry, m-gone by an entry nobody listens at; every other
  // model by server.upstream_url ("default").
  std::string yaml(std::string_view extra = "") {
    // `extra` is added at the top level after the list of upstreams, so it must be a complete
    // top-level entry with its own newline. A second call gives the same addresses, which a
    // restart within a test relies on.
    return "server: {upstream_url: \"" + remote_.server().url("/v1") + "\", upstream_timeout_secs: 5}\n" +
           "llm: {endpoint: \"" + local_.server().url("/v1/chat/completions") + "\", model: local-m}\n" +
           "upstreams:\n  - {name: keyed, url: \"" + listed_.server().url("/v1") + "\", models: [m-keyed]}\n" +
           "  - {name: gone, url: \"http://127.0.0.1:" + std::to_string(closed_) + "/v1\", models: [m-gone]}\n" +
           std::string(extra);
  }
  void start(std::string_view extra = "") { server_ = std::make_unique<TestServer>(yaml(extra)); }
  // The path stays the same for the whole test, so a second server started with this text opens
  // the file the first one wrote.
  std::string ledger_yaml() const { return "ledger: {enabled: true, path: \"" + dir_.file("usage.sqlite3") + "\"}\n"; }

  HttpResult send(std::string_view path, std::string_view body, std::vector<std::string> headers = {},
                  std::string method = "POST", bool http2 = false, std::chrono::milliseconds timeout = 20s) {
    HttpOptions o;
    o.method = std::move(method);
    // The headers are added to the default JSON content type and do not replace it. A test that
    // needs full control of the headers calls `http` directly.
    o.headers.insert(o.headers.end(), headers.begin(), headers.end());
    o.http2 = http2;
    o.timeout = timeout;
    return http(server_->url(path), body, o);
  }
  HttpResult chat(std::string_view body, std::vector<std::string> headers = {}) {
    return send("/v1/chat/completions", body, std::move(headers));
  }
  HttpResult get(std::string_view path) { return send(path, {}, {}, "GET"); }
  Exposition metrics() {
    auto r = get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return Exposition::parse(r.body);
  }
  // Reads /metrics until `name` has `value` (a gauge or a count that settles after the answer).
  bool settles(const std::string& name, const Labels& labels, double value) {
    // Up to 200 reads with 10 ms between them, so at least two seconds before giving up. `has` is
    // asked before `at`, since a series may not exist until its first event.
    for (int i = 0; i < 200; ++i) {
      const auto e = Exposition::parse(get("/metrics").body);
      if (e.has(name, labels) && e.at(name, labels) == value) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ledger::Ledger& ledger() { return *server_->state().observers->ledger; }
  // The ledger's rows by request id, once every finished request is written.
  std::map<std::string, ledger::Row> ledger_rows() {
    // The flush comes first, or rows still waiting to be written would be missing from the result.
    ledger().flush();
    std::map<std::string, ledger::Row> rows;
    // The key is copied before the row is moved, because a pair builds its first member first. A
    // second row with the same id would be dropped by `emplace`, so compare the size of the map as
    // well as its contents.
    for (auto& row : ledger().recent(100)) rows.emplace(row.request_id, std::move(row));
    return rows;
  }

  // The server is declared last and so destroyed first: it must be gone before the ledger's
  // folder, the fakes and the log capture.
  LogCapture logs_;
  ScriptedServer local_{model_server()};
  ScriptedServer remote_{model_server()};
  ScriptedServer listed_{model_server()};
  std::uint16_t closed_ = closed_port();
  ledger::testing::TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

// The full label set of one series. `code` is the class of the status, such as "2xx", or "none"
// for a request whose client left without an answer.
Labels requests(std::string api, std::string route, std::string model, std::string code) {
  return {{"api", api}, {"route", route}, {"model", model}, {"code", code}};
}
Labels tokens(std::string api, std::string route, std::string model, std::string direction) {
  return {{"api", api}, {"route", route}, {"model", model}, {"direction", direction}};
}

TEST_F(ObserveTest, MetricsCountAKnownSequenceOfRequests) {
  // This fake is the default upstream, while m-keyed goes to `listed_`. So in the sequence below
  // the 429 reaches just the bypassed request.
  remote_.respond(429, R"({"error":{"message":"slow down"}})");
  start();
  EXPECT_EQ(chat(chat_body("gpt-x", "list the files")).status, 200);                  // local, fast route
  EXPECT_EQ(chat(chat_body("m-keyed", "write a poem")).status, 200);                  // remote
  EXPECT_EQ(chat(chat_body("gpt-x", "write a poem"), {"x-varnhold-bypass: true"}).status, 429);  // bypass
  EXPECT_EQ(chat(chat_body("m-keyed", "write a poem", true)).status, 200);            // remote stream
  EXPECT_EQ(chat(chat_body("m-gone", "write a poem")).status, 502);                   // cannot connect
  EXPECT_EQ(send("/v1/embeddings", R"({"model":"local-m","input":"x"})", {}).status, 200);  // forward, local
  EXPECT_EQ(chat("{", {}).status, 400);  // refused before it had a route
  // 3 << 20 is 3,145,728 bytes, well above the 2 MiB the chat door takes.
  EXPECT_EQ(chat(std::string(3 << 20, ' '), {}).status, 413);

  ASSERT_TRUE(settles("varnhold_active_streams", {}, 0));
  const auto e = metrics();
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "local", "local-m", "2xx")), 1);
  // The whole answer and the streamed one share a series.
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "remote", "m-keyed", "2xx")), 2);
  // The model label is "other" because gpt-x is not named in the configuration. The names that
  // are, local-m, m-keyed and m-gone, appear as themselves, so clients cannot create new series by
  // inventing model names.
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "bypass", "other", "4xx")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "remote", "m-gone", "5xx")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", requests("forward", "local", "local-m", "2xx")), 1);
  // The malformed body and the one that was too large: both were refused before a route was
  // chosen.
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "none", "other", "4xx")), 2);
  double total = 0;
  for (const auto& [key, value] : e.samples)
    if (key.first == "varnhold_requests_total") total += value;
  // 1 + 2 + 1 + 1 + 1 + 2 = 8, the number of requests sent. The sum over all series also catches
  // one counted twice under labels not listed here, and shows that reading /metrics does not count
  // itself.
  EXPECT_EQ(total, 8);

  EXPECT_EQ(e.at("varnhold_tokens_total", tokens("chat", "local", "local-m", "input")), 10);
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens("chat", "local", "local-m", "output")), 5);
  // 10 from the whole answer plus 7 from the stream; below, 5 plus 3 output tokens.
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens("chat", "remote", "m-keyed", "input")), 17);  // whole + stream
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens("chat", "remote", "m-keyed", "output")), 8);
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens("forward", "local", "local-m", "input")), 10);
  // The 429 reported no usage, so the series does not exist at all; it is not there with a zero.
  EXPECT_FALSE(e.has("varnhold_tokens_total", tokens("chat", "bypass", "other", "input")));

  // Refused requests are counted, but they have no duration.
  EXPECT_FALSE(e.has("varnhold_request_duration_seconds_count", {{"api", "chat"}, {"route", "none"}}));
  // The remote route has three samples because the request that could not connect is timed too, up
  // to the 502 the proxy wrote itself. The first element fixes the tuple type for the others.
  for (const auto& [api, route, n] : {std::tuple{"chat", "local", 1}, {"chat", "remote", 3}, {"chat", "bypass", 1},
                                      {"forward", "local", 1}}) {
    const Labels labels{{"api", api}, {"route", route}};
    EXPECT_EQ(e.at("varnhold_request_duration_seconds_count", labels), n) << api << " " << route;
    EXPECT_EQ(e.at("varnhold_time_to_first_byte_seconds_count", labels), n) << api << " " << route;
  }
  // An answer with an error status and a failed connection are different kinds. The label check
  // after them shows that the keyed upstream, which answered well, has no series.
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "default"}, {"kind", "status"}}), 1);
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "gone"}, {"kind", "connect"}}), 1);
  EXPECT_EQ(e.label_values("varnhold_upstream_errors_total", "upstream"), (std::set<std::string>{"default", "gone"}));
  EXPECT_EQ(e.at("varnhold_fallbacks_total"), 0);
  // The fake servers keep their connections open: the answered requests left some in the pools.
  EXPECT_GE(e.at("varnhold_idle_upstream_connections"), 1);
  // The connection reading /metrics is the only one open once the others are seen closed.
  EXPECT_TRUE(settles("varnhold_client_connections", {}, 1));
}

TEST_F(ObserveTest, AStreamCountsItsFirstByteWhenItIsSentAndItsDurationWhenItEnds) {
  // The first part goes out at once and the rest after 300 ms, which sets the two times measured
  // below clearly apart.
  listed_.set([](const ReceivedRequest&, FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk(kStreamAnswer[0]);
    c.sleep(300ms);
    for (std::size_t i = 1; i < kStreamAnswer.size(); ++i) c.write_chunk(kStreamAnswer[i]);
    c.end_chunked();
  });
  start();
  // The request runs in its own thread so that this one can read the gauge during the pause, while
  // the stream is still open.
  std::thread client([&] { EXPECT_EQ(chat(chat_body("m-keyed", "write a poem", true)).status, 200); });
  EXPECT_TRUE(settles("varnhold_active_streams", {}, 1));  // relaying
  client.join();
  ASSERT_TRUE(settles("varnhold_active_streams", {}, 0));
  const auto e = metrics();
  const Labels labels{{"api", "chat"}, {"route", "remote"}};
  // One request is the only sample with these labels, so the sum is its time. The first byte comes
  // before the 300 ms pause and the end after it: under 0.25 against at least 0.3 seconds.
  EXPECT_LT(e.at("varnhold_time_to_first_byte_seconds_sum", labels), 0.25);
  EXPECT_GE(e.at("varnhold_request_duration_seconds_sum", labels), 0.3);
}

TEST_F(ObserveTest, AContextOverflowFallbackCountsUnderTheRouteThatAnswered) {
  // The local model turns the request down for its length before any part of an answer has gone
  // out, so the remote can still take over and the client sees a plain 200.
  local_.respond(400, R"({"error":{"message":"the prompt exceeds the context window"}})");
  start();
  EXPECT_EQ(chat(chat_body("gpt-x", "list the files", true), {"x-request-id: overflow"}).status, 200);
  ASSERT_TRUE(settles("varnhold_active_streams", {}, 0));
  const auto e = metrics();
  EXPECT_EQ(e.at("varnhold_fallbacks_total"), 1);
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "local"}, {"kind", "status"}}), 1);
  // One request is counted once, under the route that answered. The local attempt shows up as an
  // upstream error and as a fallback, and the label check below confirms that it left no request
  // series of its own.
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "remote", "other", "2xx")), 1);
  EXPECT_EQ(e.label_values("varnhold_requests_total", "route"), std::set<std::string>{"remote"});
  // The newest row kept in memory; this test does not enable the ledger.
  const auto row = server_->state().observers->recent.recent(1).at(0);
  EXPECT_EQ(row.request_id, "overflow");
  EXPECT_EQ(row.route, ledger::Route::remote);
  // The row names the model that answered, so it is back to the one asked for and not local-m. The
  // intent is still the one that first sent the request to the local model.
  EXPECT_EQ(row.model_used, "gpt-x");
  EXPECT_EQ(row.upstream, "default");
  EXPECT_EQ(row.intent, "SHELL");
  // The 7 input tokens are those of the remote's event stream; the local model's error had no
  // usage to add.
  EXPECT_EQ(row.input_tokens, 7);
}

TEST_F(ObserveTest, EveryAnswerCarriesALogIdAndAClientIdIsKept) {
  start();
  struct Case {
    std::string what, path, method, body;
    std::vector<std::string> headers;
    long status;
  };
  const std::string json = "content-type: application/json";
  // The cases leave the service at different points: answered by a model, refused by size, type or
  // content, failed at the upstream, forwarded, or answered by the service itself. The large body
  // is one byte over 2 MiB.
  const std::vector<Case> cases = {
      {"chat", "/v1/chat/completions", "POST", chat_body("gpt-x", "list the files"), {json}, 200},
      {"chat stream", "/v1/chat/completions", "POST", chat_body("m-keyed", "hi", true), {json}, 200},
      {"no JSON type", "/v1/chat/completions", "POST", "{}", {"content-type: text/plain"}, 415},
      {"too large", "/v1/chat/completions", "POST", std::string(2 * 1024 * 1024 + 1, ' '), {json}, 413},
      {"not JSON", "/v1/chat/completions", "POST", "{", {json}, 400},
      {"not a chat", "/v1/chat/completions", "POST", R"({"messages":[]})", {json}, 422},
      {"unreachable", "/v1/chat/completions", "POST", chat_body("m-gone", "hi"), {json}, 502},
      {"forward", "/v1/embeddings", "POST", R"({"model":"m-keyed"})", {json}, 200},
      {"unknown upstream", "/v1/embeddings", "POST", "{}", {json, "x-varnhold-upstream: nope"}, 400},
      {"unknown model", "/v1/models/nope", "GET", "", {}, 404},
      {"unknown path", "/nowhere", "GET", "", {}, 404},
      {"health", "/health", "GET", "", {}, 200},
      {"preflight", "/v1/chat/completions", "OPTIONS", "", {"origin: http://localhost:3000"}, 200},
  };
  std::set<std::string> ids;
  for (bool http2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (http2 ? " (http2)" : " (http1)"));
      // This goes around `send`, which would add the JSON content type to cases meant to have
      // another one or none.
      HttpOptions o{.method = c.method, .headers = c.headers, .http2 = http2};
      auto r = http(server_->url(c.path), c.body, o);
      EXPECT_EQ(r.status, c.status);
      const auto id = r.header("x-varnhold-log-id");
      ASSERT_TRUE(id.has_value());
      EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}"))) << *id;
      ids.insert(*id);
    }
  }
  // 13 cases over two protocols make 26 answers. A repeated id would shrink the set.
  EXPECT_EQ(ids.size(), 2 * cases.size());

  // A usable client id is the log id; it never reaches the chat upstream, and the forward door
  // passes the client's own header on, adding nothing of Varnhold's.
  auto r = chat(chat_body("m-keyed", "write a poem"), {"x-request-id: client-7"});
  EXPECT_EQ(r.header("x-varnhold-log-id"), "client-7");
  // The upstream's `x-request-id` comes back under a name of its own, so it cannot be mistaken for
  // the log id.
  EXPECT_EQ(r.header("x-varnhold-request-id"), "up-1");  // still the upstream's own id
  EXPECT_FALSE(listed_.last().header("x-request-id").has_value());
  EXPECT_FALSE(listed_.last().header("x-varnhold-log-id").has_value());
  r = send("/v1/embeddings", R"({"model":"m-keyed"})", {"x-request-id: client-8"});
  EXPECT_EQ(r.header("x-varnhold-log-id"), "client-8");
  EXPECT_EQ(listed_.last().header("x-request-id"), "client-8");
  EXPECT_FALSE(listed_.last().header("x-varnhold-log-id").has_value());
  // One that is not 1 to 128 visible characters gets a new id.
  r = chat(chat_body("m-keyed", "write a poem"), {"x-request-id: " + std::string(129, 'a')});
  // Without the header, `value_or` gives an empty string, which fails the match instead of
  // throwing.
  EXPECT_TRUE(std::regex_match(r.header("x-varnhold-log-id").value_or(""), std::regex("[0-9a-f]{16}")));
}

TEST_F(ObserveTest, TheLedgerKeepsOneRowPerRequestAcrossARestart) {
  start(ledger_yaml());
  // Taken before the first request, so each row's time must lie between this and the moment of the
  // check.
  const auto before = ledger::now_ms();
  ASSERT_EQ(chat(chat_body("gpt-x", "list the files"), {"x-request-id: chat-local"}).status, 200);
  ASSERT_EQ(chat(chat_body("m-keyed", "write a poem"), {"x-request-id: chat-remote"}).status, 200);
  ASSERT_EQ(chat(chat_body("gpt-x", "write a poem"), {"x-request-id: chat-bypass", "x-varnhold-bypass: true"}).status,
            200);
  ASSERT_EQ(chat(chat_body("m-keyed", "write a poem", true), {"x-request-id: chat-stream"}).status, 200);
  ASSERT_EQ(chat(chat_body("m-gone", "write a poem"), {"x-request-id: chat-gone"}).status, 502);
  ASSERT_EQ(send("/v1/embeddings", R"({"model":"local-m","input":"secret text"})", {"x-request-id: fwd-local"}).status,
            200);
  ASSERT_EQ(send("/v1/files", "raw", {"content-type: text/plain", "x-request-id: fwd-remote"}).status, 200);
  ASSERT_EQ(chat("{", {"x-request-id: refused"}).status, 400);
  // A stream's last figures are known when it ends, so the rows are read after the last one has
  // closed.
  ASSERT_TRUE(settles("varnhold_active_streams", {}, 0));

  // The confidence is optional because bypassed and forwarded requests are not classified; their
  // intent is the empty string.
  struct Expected {
    std::string id;
    ledger::Api api;
    ledger::Route route;
    std::string intent;
    std::optional<double> confidence;
    std::string asked, used, upstream;
    int status;
    std::int64_t input, output, cached;
  };
  using ledger::Api;
  using ledger::Route;
  // A request that failed to connect still has a row, with the 502 the client saw and no tokens.
  // For fwd-remote the body is not JSON, so both model names are empty, yet the usage in the
  // answer is still counted.
  const Expected expected[] = {
      {"chat-local", Api::chat, Route::local, "SHELL", 0.8, "gpt-x", "local-m", "local", 200, 10, 5, 4},
      {"chat-remote", Api::chat, Route::remote, "UNKNOWN", 0.3, "m-keyed", "m-keyed", "keyed", 200, 10, 5, 4},
      {"chat-bypass", Api::chat, Route::bypass, "", std::nullopt, "gpt-x", "gpt-x", "default", 200, 10, 5, 4},
      {"chat-stream", Api::chat, Route::remote, "UNKNOWN", 0.3, "m-keyed", "m-keyed", "keyed", 200, 7, 3, 2},
      {"chat-gone", Api::chat, Route::remote, "UNKNOWN", 0.3, "m-gone", "m-gone", "gone", 502, 0, 0, 0},
      {"fwd-local", Api::forward, Route::local, "", std::nullopt, "local-m", "local-m", "local", 200, 10, 5,
       4},
      {"fwd-remote", Api::forward, Route::remote, "", std::nullopt, "", "", "default", 200, 10, 5, 4},
  };
  auto rows = ledger_rows();
  // Seven of the eight requests.
  EXPECT_EQ(rows.size(), std::size(expected));  // the refused request has no row
  for (const auto& x : expected) {
    SCOPED_TRACE(x.id);
    ASSERT_TRUE(rows.contains(x.id));
    const auto& row = rows.at(x.id);
    EXPECT_EQ(row.api, x.api);
    EXPECT_EQ(row.route, x.route);
    EXPECT_EQ(row.intent, x.intent);
    EXPECT_EQ(row.confidence, x.confidence);
    EXPECT_EQ(row.model_asked, x.asked);
    EXPECT_EQ(row.model_used, x.used);
    EXPECT_EQ(row.upstream, x.upstream);
    EXPECT_EQ(row.status, x.status);
    EXPECT_EQ(row.input_tokens, x.input);
    EXPECT_EQ(row.output_tokens, x.output);
    EXPECT_EQ(row.cached_tokens, x.cached);
    EXPECT_GE(row.time_ms, before);
    EXPECT_LE(row.time_ms, ledger::now_ms());
    // The time to first byte is present even for the 502, so it is measured on the answer to the
    // client and does not need one from an upstream.
    ASSERT_TRUE(row.ttfb_ms.has_value());
    EXPECT_LE(*row.ttfb_ms, row.duration_ms);
  }
  auto stats = get("/stats").body;
  EXPECT_NE(stats.find(R"("ledger":{"dropped_rows":0,"enabled":true},"llm":)"), std::string::npos) << stats;

  // A new process on the same file shows the rows written before, through the dashboard.
  server_.reset();
  // The old server is dropped before this call because `start` alone would build the new one
  // first, and both would have the file open. The new process has nothing in memory, so what it
  // shows must come from the file.
  start(ledger_yaml());
  auto recent = get("/dashboard/api/recent?limit=50");
  EXPECT_EQ(recent.status, 200);
  rapidjson::Document doc;
  doc.Parse(recent.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << recent.body;
  // Names the source of the rows: "ledger" here, "memory" when the ledger is off and "unavailable"
  // when it could not be opened.
  EXPECT_STREQ(doc["history"].GetString(), "ledger");
  std::set<std::string> shown;
  for (const auto& row : doc["requests"].GetArray()) shown.insert(row["request_id"].GetString());
  EXPECT_EQ(shown.size(), std::size(expected));
  EXPECT_TRUE(shown.contains("fwd-remote"));
  // No message text is kept.
  EXPECT_EQ(recent.body.find("secret text"), std::string::npos);
  // This text went in with chat-local, and the one above with fwd-local, so both the chat door and
  // the forward door are covered.
  EXPECT_EQ(recent.body.find("list the files"), std::string::npos);
  auto summary = get("/dashboard/api/summary?days=1");
  EXPECT_EQ(summary.status, 200);
  // The summary groups requests by status, and the sequence had a single 502.
  EXPECT_NE(summary.body.find(R"("status":502,"requests":1)"), std::string::npos) << summary.body;
}

TEST_F(ObserveTest, ALedgerThatCannotBeOpenedCostsOneWarningAndItsRowsOnly) {
  // A folder cannot be made under a regular file.
  { std::ofstream(dir_.file("plain-file")) << "x"; }
  // The ledger's folder would have to be made below a regular file, which the file system refuses.
  // The server must start all the same.
  start("ledger: {enabled: true, path: \"" + dir_.file("plain-file") + "/usage.sqlite3\"}\n");
  EXPECT_EQ(logs_.matching("WARN Usage ledger disabled: cannot open ").size(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(chat(chat_body("m-keyed", "write a poem")).status, 200);
  const auto stats = get("/stats").body;
  // One dropped row for each of the two requests above, although both were answered normally.
  EXPECT_NE(stats.find(R"("ledger":{"dropped_rows":2,"enabled":false})"), std::string::npos) << stats;
  // Counts all warnings, so the dropped rows are seen in the statistics but add no log lines.
  EXPECT_EQ(logs_.matching("WARN").size(), 1u);
  // The dashboard shows what the process saw, and says why.
  const auto recent = get("/dashboard/api/recent");
  EXPECT_NE(recent.body.find(R"({"history":"unavailable","requests":[{)"), std::string::npos) << recent.body;
}

TEST_F(ObserveTest, ClientsThatLeaveAreLoggedAndCountedWithoutAnswer) {
  // Stalls at different points: a streamed chat gets its headers and one part, the speech request
  // gets the start of a body, and the others get nothing. The fake then waits up to five seconds
  // for the proxy to close the connection.
  auto stall = [](const ReceivedRequest& r, FakeConnection& c) {
    if (r.body.find(R"("stream":true)") != std::string::npos) {
      c.start_chunked(200, {{"content-type", "text/event-stream"}});
      c.write_chunk(kStreamAnswer[0]);
    } else if (r.target == "/v1/audio/speech") {
      c.start_chunked(200, {{"content-type", "application/octet-stream"}});
      c.write_chunk("first");
    }
    c.wait_peer_closed(5s);
  };
  remote_.set(stall);
  start();
  struct Case {
    std::string path, body, line;
  };
  // The expected lines stop at `elapsed=` because the time varies. A request without a model in
  // its body is logged with a dash.
  const Case cases[] = {
      {"/v1/chat/completions", chat_body("m", "write a poem"), "INFO Request cancelled by client (api=chat model=m elapsed="},
      {"/v1/chat/completions", chat_body("m-stream", "write a poem", true),
       "INFO Request cancelled by client (api=chat model=m-stream elapsed="},
      {"/v1/audio/speech", R"({"model":"tts"})", "INFO Request cancelled by client (api=forward model=tts elapsed="},
      {"/v1/files", "x", "INFO Request cancelled by client (api=forward model=- elapsed="},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // The 300 ms timeout is what makes the client leave. The counter switches protocols, so the
    // first and third case use HTTP/1 and the second and fourth HTTP/2.
    auto r = send(c.path, c.body, c.path == "/v1/files" ? std::vector<std::string>{"content-type: text/plain"}
                                                        : std::vector<std::string>{},
                  "POST", (n++ % 2) == 1, 300ms);
    EXPECT_FALSE(r.error.empty());
    // The proxy notices the departure after the client has already returned, so the line is waited
    // for and then counted.
    EXPECT_TRUE(logs_.wait_for(c.line, 3s));
    EXPECT_EQ(logs_.matching(c.line).size(), 1u);
  }
  EXPECT_TRUE(logs_.matching("Stream complete").empty());
  EXPECT_TRUE(logs_.matching("Forward complete").empty());
  ASSERT_TRUE(settles("varnhold_active_streams", {}, 0));
  const auto e = metrics();
  // The whole and the streamed chat. The stream had already sent a 200 and its first part, yet it
  // counts as "none" because it was not finished.
  EXPECT_EQ(e.at("varnhold_requests_total", requests("chat", "remote", "other", "none")), 2);
  EXPECT_EQ(e.at("varnhold_requests_total", requests("forward", "remote", "other", "none")), 2);
  // The upstreams did nothing wrong, so a client's departure adds no error to any of them.
  EXPECT_EQ(e.label_values("varnhold_upstream_errors_total", "kind"), std::set<std::string>{});
  // The rows in memory say "no answer", newest first.
  const auto rows = server_->state().observers->recent.recent();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.status, 0);
  // The newest row belongs to the last case, the forwarded file.
  EXPECT_EQ(rows.front().api, ledger::Api::forward);
}

// The access rule as the routes apply it, with the peer address the transport would give.
class ObservabilityAccessTest : public ::testing::Test {
 protected:
  // Calls the routes directly, because a real loopback connection could not have an outside peer
  // address. Each call builds its own state from the text, so nothing carries over from one call
  // to the next.
  http::Response answer(const std::string& config_yaml, const std::string& peer, const std::string& target,
                        std::string method = "GET") {
    boost::asio::io_context io;
    auto config = config::Config::from_yaml(config_yaml);
    EXPECT_TRUE(config.has_value());
    // The context comes before the state and the routes, so it outlives everything that holds its
    // executor.
    const std::vector<boost::asio::any_io_executor> executors{io.get_executor()};
    auto state = proxy::State::create(std::move(*config), executors);
    EXPECT_TRUE(state.has_value());
    proxy::Routes routes(std::move(*state));
    http::Request request;
    request.head.method = std::move(method);
    request.head.target = target;
    request.peer = boost::asio::ip::make_address(peer);
    http::Response response;
    boost::asio::co_spawn(io, routes.handle(std::move(request)), [&](std::exception_ptr, http::Response r) {
      response = std::move(r);
    });
    // Runs the request in this thread and returns when no work is left, so `response` has been
    // filled by the time it is returned.
    io.run();
    return response;
  }
};

TEST_F(ObservabilityAccessTest, LoopbackAlwaysOthersOnlyWhenAllowed) {
  struct Case {
    std::string allow, peer;
    bool allowed;
  };
  const Case cases[] = {
      {"", "127.0.0.1", true},
      {"", "127.8.9.10", true},
      {"", "::1", true},
      {"", "::ffff:127.0.0.1", true},
      {"", "10.1.2.3", false},
      {"", "::ffff:10.1.2.3", false},
      {"", "fd00::1", false},
      {"", "0.0.0.0", false},  // a request without a known peer
      {"[\"10.0.0.0/8\"]", "10.1.2.3", true},
      {"[\"10.0.0.0/8\"]", "::ffff:10.1.2.3", true},
      {"[\"10.0.0.0/8\"]", "192.168.1.1", false},
      {"[\"fd00::/8\"]", "fd00::1", true},
      {"[\"fd00::/8\"]", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    const std::string yaml = c.allow.empty() ? "{}" : "server: {observability_allow: " + c.allow + "}";
    for (const std::string target : {"/stats", "/metrics", "/dashboard", "/dashboard/api/summary?days=1"}) {
      SCOPED_TRACE(c.peer + " " + c.allow + " " + target);
      const auto r = answer(yaml, c.peer, target);
      EXPECT_EQ(r.status, c.allowed ? 200u : 403u);
      // The refusal has a log id too, like every other answer.
      EXPECT_TRUE(http::find_header(r.headers, "x-varnhold-log-id").has_value());
      if (!c.allowed) {
        EXPECT_EQ(r.body, "Forbidden");
        EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/plain; charset=utf-8");
      }
    }
    // The rest of the service does not look at the peer.
    EXPECT_EQ(answer(yaml, c.peer, "/health").status, 200u) << c.peer;
  }
}

TEST_F(ObservabilityAccessTest, MetricsAndDashboardAnswerReadsOnly) {
  EXPECT_EQ(answer("server: {metrics: false}", "127.0.0.1", "/metrics").status, 404u);
  // The same switch gives 404 to loopback and 403 to an outside peer, so the access rule is
  // applied before the one that turns the endpoint off.
  EXPECT_EQ(answer("server: {metrics: false}", "10.1.2.3", "/metrics").status, 403u);
  EXPECT_EQ(answer("{}", "127.0.0.1", "/metrics", "HEAD").status, 200u);
  for (const std::string target : {"/metrics", "/dashboard"}) {
    const auto r = answer("{}", "127.0.0.1", target, "POST");
    EXPECT_EQ(r.status, 405u) << target;
    // A 405 has to name the methods that would work, and HEAD is one of them, as the check above
    // shows.
    EXPECT_EQ(http::find_header(r.headers, "allow"), "GET, HEAD");
  }
  // The page, its files and its data, from memory when the ledger is off.
  const auto page = answer("{}", "127.0.0.1", "/dashboard");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(http::find_header(page.headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(http::find_header(page.headers, "content-security-policy").has_value());
  EXPECT_EQ(answer("{}", "127.0.0.1", "/dashboard/app.js").status, 200u);
  // No request was made to this fresh state, so the list has nothing to show, but the source is
  // still named.
  EXPECT_NE(answer("{}", "127.0.0.1", "/dashboard/api/recent").body.find(R"("history":"memory")"), std::string::npos);
  EXPECT_EQ(answer("{}", "127.0.0.1", "/dashboard/api/nothing").status, 404u);
}

}  // namespace
}  // namespace varnhold::testing
