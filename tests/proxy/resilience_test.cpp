// When an upstream fails, end to end with fake servers: retries on the same upstream, fallback
// chains with each target's own credentials, the offline fallback to the local model, streams
// that may only fall back before their first byte, clients leaving during a wait, the
// context-overflow fallback of whole answers, and the Responses and Messages doors falling back to
// the local model under their own translation.
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The body of each whole success these fakes send. The context-overflow test compares the client's
// body with it byte for byte, and the doors test looks for its "hi" inside translated answers, so
// a change here must be carried into those checks.
constexpr std::string_view kUsageBody =
    R"({"id":"x","choices":[{"message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";

using Step = std::function<void(FakeConnection&)>;

// Builds a step that sends one whole JSON answer. The lambda captures by value, so it can be
// stored and run long after this call. Statuses other than 200 carry a plain "busy" error, which
// does not contain the overflow text that the context-overflow test depends on.
Step answer(unsigned status, FakeHeaders headers = {}) {
  return [=](FakeConnection& c) {
    FakeHeaders all = headers;
    // The captured headers are const inside the lambda, so a copy is extended. A step that repeats
    // therefore starts from the same list and never piles up content types.
    all.emplace(all.begin(), "content-type", "application/json");
    c.respond(status, status == 200 ? kUsageBody : R"({"error":{"message":"busy"}})", all);
  };
}

// A complete event stream: one delta with "Hello", the [DONE] marker and the closing chunk. Tests
// recognise a streamed answer by that word.
Step stream_answer() {
  return [](FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n");
    c.write_chunk("data: [DONE]\n\n");
    c.end_chunked();
  };
}

// Sends its first event, then breaks the connection.
Step broken_stream() {
  return [](FakeConnection& c) {
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n");
    // Gives the first event time to travel through the proxy to the client. A reset sent right
    // behind it could discard the bytes, and the case would no longer show a failure after output
    // had begun.
    c.sleep(100ms);
    c.reset();
  };
}

// Each request gets the next step; the last one repeats.
ScriptedServer::Handler in_turn(std::vector<Step> steps) {
  // The counter sits behind a shared pointer because a handler may be copied and an atomic may
  // not; copies then keep one common position. It is atomic because requests can arrive on several
  // connections at once.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [steps = std::move(steps), next](const ReceivedRequest&, FakeConnection& c) {
    // With the two steps 429 and 200, requests take index 0, then 1, then min(2, 1) = 1 again, so
    // 200 repeats. The list must hold at least one step, since size() - 1 wraps around on an empty
    // one.
    steps[std::min(next->fetch_add(1), steps.size() - 1)](c);
  };
}

// Yields a URL where connecting is refused. A server is bound just long enough to learn a free
// port and is destroyed at the end of the inner block, before the URL is used.
std::string closed_url() {
  std::uint16_t port;
  {
    FakeServer gone([](const ReceivedRequest&, FakeConnection&) {});
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

// Holds the proxy under test and its three fake servers. Members are destroyed in reverse order,
// so the proxy goes first, while the servers it calls and the log capture still exist. Keep
// server_ declared last.
class ResilienceTest : public ::testing::Test {
 protected:
  // The text fields are pasted into the configuration as they stand, so they must be valid YAML in
  // flow style.
  struct Setup {
    std::string server;     // more keys of the server section, each after ", "
    std::string fallbacks;  // the primary entry's list
    std::string routing;    // the routing section's keys
    // Points the configuration at a refused port instead of primary_, which then receives nothing.
    bool primary_closed = false;
    bool backup_key = true;
  };
  // Writes the configuration and starts a proxy from it. The primary is both the default upstream
  // and the entry for model m; backup lists model n, so a request for m gets there through a
  // fallback. The new proxy is built before the assignment drops an old one, so tests that start
  // twice reset server_ first.
  void start(const Setup& s) {
    // The URL is taken without a path because "/v1" is appended in both places that use it below.
    const std::string primary = s.primary_closed ? closed_url() : primary_.server().url("");
    server_ = std::make_unique<TestServer>(
        "server: {upstream_url: \"" + primary + "/v1\", upstream_timeout_secs: 5" + s.server + "}\n" +
        "llm: {endpoint: \"" + local_.server().url("/v1/chat/completions") + "\", model: local-m}\n" +
        "routing: {" + s.routing + "}\n" + "upstreams:\n" +
        "  - {name: primary, url: \"" + primary + "/v1\", models: [m], fallbacks: " +
        (s.fallbacks.empty() ? "[]" : s.fallbacks) + "}\n" + "  - {name: backup, url: \"" +
        backup_.server().url("/v1") + "\"" + (s.backup_key ? ", api_key: fb-key" : "") + ", models: [n]}\n");
  }
  // Sends one chat request with a credential that differs from the backup's fb-key, so a test can
  // tell from the received header whose key was sent. A short timeout plays a client that gives
  // up.
  HttpResult chat(std::string_view body, std::chrono::milliseconds timeout = 20s) {
    HttpOptions o;
    o.headers.push_back("authorization: Bearer client-key");
    o.timeout = timeout;
    return http(server_->url("/v1/chat/completions"), body, o);
  }

  LogCapture logs_;
  ScriptedServer local_{in_turn({answer(200)})};
  // Has no handler yet, so a test whose requests reach it sets one first.
  ScriptedServer primary_;
  ScriptedServer backup_{in_turn({answer(200)})};
  std::unique_ptr<TestServer> server_;
};

// Runs each row against a fresh proxy but the same fake servers. Proxy statistics therefore start
// from zero for each case, while request counts have to be taken as differences.
TEST_F(ResilienceTest, FailuresTable) {
  struct Case {
    const char* name;
    Setup setup;
    std::vector<Step> primary;
    std::vector<Step> backup;
    bool stream;
    long status;
    std::size_t primary_requests, backup_requests, local_requests;
    // The bounds prove whether a wait took place. A retry-after of 1 must take at least 950ms, a
    // little under the second to allow for timer slack, while a retry-after of 120 above the 30
    // second cap must be answered within 2s.
    std::chrono::milliseconds least, most;  // the client's wait
    // Left empty, this check is skipped; the same goes for the statistics below.
    std::string log;                        // a line that must be there
    std::string stats;                      // part of /stats afterwards
  };
  // Request counts include the first attempt: a lasting 503 with two retries makes 1 + 2 = 3
  // primary requests. With one retry and a fallback, a lasting 500 makes two primary requests and
  // then one to backup.
  const Case cases[] = {
      {"429 with retry-after 1, then 200: one retry after about a second", {.server = ", retries: 1"},
       {answer(429, {{"retry-after", "1"}}), answer(200)}, {}, false, 200, 2, 0, 0, 950ms, 5s,
       "WARN Retry 1/1: upstream=primary after 1000ms: 429 Too Many Requests", R"("retries":1,)"},
      {"retry-after over the cap: no retry, the 429 passed on at once",
       {.server = ", retries: 3, max_retry_wait_secs: 30"}, {answer(429, {{"retry-after", "120"}})}, {}, false, 429,
       1, 0, 0, 0ms, 2s, "Non-stream complete (model=m", R"("retries":0,)"},
      {"503 three times with two retries: 503 to the client", {.server = ", retries: 2"}, {answer(503)}, {}, false, 503,
       3, 0, 0, 0ms, 5s, "WARN Retry 2/2: upstream=primary after ", R"("retries":2,)"},
      {"connect refused: the fallback with its own key", {.fallbacks = "[backup]", .primary_closed = true}, {}, {},
       false, 200, 0, 1, 0, 0ms, 5s, "ERROR Fallback: upstream=primary → backup: Failed to connect to 127.0.0.1",
       R"("fallbacks":{"primary→backup":1})"},
      {"a fallback without a key gets no credential", {.fallbacks = "[backup]", .backup_key = false},
       {answer(503)}, {}, false, 200, 1, 1, 0, 0ms, 5s, "ERROR Fallback: upstream=primary → backup: 503", ""},
      {"a fallback asked for another model", {.fallbacks = "[{upstream: backup, model: n}]"}, {answer(502)}, {},
       false, 200, 1, 1, 0, 0ms, 5s, "Non-stream complete (model=n", ""},
      {"a status not listed is passed on", {.server = ", retries: 2", .fallbacks = "[backup]"}, {answer(400)}, {},
       false, 400, 1, 0, 0, 0ms, 5s, "", R"("fallbacks":{},)"},
      {"retries, then the fallback", {.server = ", retries: 1", .fallbacks = "[backup]"}, {answer(500)}, {}, false,
       200, 2, 1, 0, 0ms, 5s, "ERROR Fallback: upstream=primary → backup: 500 Internal Server Error", ""},
      {"fallback to the local model", {.fallbacks = "[local]"}, {answer(503)}, {}, false, 200, 1, 0, 1, 0ms, 5s,
       "ERROR Fallback: upstream=primary → local: 503", R"("fallbacks":{"primary→local":1})"},
      {"offline: the local model answers", {.routing = "offline_fallback_to_local: true", .primary_closed = true}, {},
       {}, false, 200, 0, 0, 1, 0ms, 5s, "(upstream unreachable: answering from the local model)", ""},
      {"offline is for unreachable upstreams only", {.routing = "offline_fallback_to_local: true"}, {answer(503)}, {},
       false, 503, 1, 0, 0, 0ms, 5s, "", ""},
      {"a stream failing before its first byte: the fallback streams", {.fallbacks = "[backup]"}, {answer(503)},
       {stream_answer()}, true, 200, 1, 1, 0, 0ms, 5s, "ERROR Fallback: upstream=primary → backup: 503", ""},
      {"a stream failing after bytes: no fallback", {.server = ", retries: 2", .fallbacks = "[backup]"},
       {broken_stream()}, {stream_answer()}, true, 200, 1, 0, 0, 0ms, 5s, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list stands for a plain 200, which also keeps in_turn from getting no steps.
    // Setting a new handler starts the sequence from its first step again.
    primary_.set(in_turn(c.primary.empty() ? std::vector<Step>{answer(200)} : c.primary));
    backup_.set(in_turn(c.backup.empty() ? std::vector<Step>{answer(200)} : c.backup));
    const auto primary_before = primary_.server().request_count();
    const auto backup_before = backup_.server().request_count();
    const auto local_before = local_.server().request_count();
    start(c.setup);
    // Taken after the proxy has started, so that startup time does not count towards the client's
    // wait.
    const auto began = Clock::now();
    auto r = chat(chat_body("m", "please write a poem", c.stream));
    const auto waited = Clock::now() - began;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_GE(waited, c.least);
    EXPECT_LE(waited, c.most);
    EXPECT_EQ(primary_.server().request_count() - primary_before, c.primary_requests);
    EXPECT_EQ(backup_.server().request_count() - backup_before, c.backup_requests);
    EXPECT_EQ(local_.server().request_count() - local_before, c.local_requests);
    if (!c.log.empty()) EXPECT_FALSE(logs_.matching(c.log).empty()) << c.log;
    if (!c.stats.empty()) EXPECT_NE(server_->stats().find(c.stats), std::string::npos) << server_->stats();
    // The primary gets the client's own key passed through.
    if (c.primary_requests > 0) EXPECT_EQ(primary_.last().header("authorization"), "Bearer client-key");
    // The backup must see its configured key or no header at all, never the client's key, which
    // belongs to the primary. An absent header compares equal to nullopt.
    if (c.backup_requests > 0)
      EXPECT_EQ(backup_.last().header("authorization"),
                c.setup.backup_key ? std::optional<std::string>("Bearer fb-key") : std::nullopt);
    // The local model is asked under its own configured name and without the client's credential,
    // and the route header tells the client who answered.
    if (c.local_requests > 0) {
      EXPECT_EQ(r.header("x-varnhold-route"), "local");
      EXPECT_NE(local_.last().body.find(R"("model":"local-m")"), std::string::npos);
      EXPECT_FALSE(local_.last().header("authorization").has_value());
    }
    // The text stops at "Hel" because that begins both the full stream's "Hello" and the broken
    // stream's fragment, so one check covers both streamed cases.
    if (c.stream) EXPECT_NE(r.body.find("data: {\"choices\":[{\"delta\":{\"content\":\"Hel"), std::string::npos);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("client-key"), std::string::npos) << line;
    // Stops this proxy before the next case replaces the handlers and starts another.
    server_.reset();
  }
}

// Walks a chain of two failures: the primary answers 429, backup 503, and the local model streams.
// No retries are set, so each server is asked once per request.
TEST_F(ResilienceTest, AStreamFallsBackToTheLocalModelOverBothProtocols) {
  primary_.set(in_turn({answer(429)}));
  local_.set(in_turn({stream_answer()}));
  start({.fallbacks = "[backup, local]"});
  backup_.set(in_turn({answer(503)}));
  // The same request is sent with HTTP/2 off and then on, which is why the log lines and
  // statistics at the end are expected twice.
  for (bool http2 : {false, true}) {
    HttpOptions o;
    o.headers.push_back("authorization: Bearer client-key");
    o.http2 = http2;
    auto r = http(server_->url("/v1/chat/completions"), chat_body("m", "please write a poem", true), o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("x-varnhold-route"), "local");
    EXPECT_NE(r.body.find("Hello"), std::string::npos) << r.body;
    // Compares the whole body, so any change in how the local request is built shows here. The
    // model is local-m although the client asked for m.
    EXPECT_EQ(local_.last().body,
              R"({"model":"local-m","messages":[{"role":"user","content":"please write a poem"}],"stream":true,)"
              R"("stream_options":{"include_usage":true}})");
  }
  EXPECT_EQ(logs_.matching("Fallback: upstream=primary → backup: 429 Too Many Requests").size(), 2u);
  EXPECT_EQ(logs_.matching("Fallback: upstream=backup → local: 503 Service Unavailable").size(), 2u);
  EXPECT_NE(server_->stats().find(R"("fallbacks":{"backup→local":2,"primary→backup":2})"), std::string::npos);
}

// The Responses and Messages doors relay remote requests unchanged; a chain of theirs that reaches
// the local model is answered by it under the door's own translation, with the budget applied to
// the translated conversation. Their upstreams here cannot be reached: the entries list `local`,
// the default upstreams reach it through the offline fallback.
TEST_F(ResilienceTest, DoorsFallBackToTheLocalModelUnderTheirOwnTranslation) {
  const std::string closed = closed_url();
  // One fake serves both whole and streamed cases, so it chooses by the stream flag in the
  // translated request. This also shows that the flag survived the translation.
  local_.set([](const ReceivedRequest& r, FakeConnection& c) {
    if (r.body.find(R"("stream":true)") == std::string::npos) return answer(200)(c);
    stream_answer()(c);
  });
  // Written out here rather than through start(), because this test needs an Anthropic upstream,
  // an entry for that API and a context limit for the local model.
  server_ = std::make_unique<TestServer>(
      "server: {upstream_url: \"" + closed + "/v1\", anthropic_upstream_url: \"" + closed +
      "\", upstream_timeout_secs: 5}\n" + "llm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
      "\", model: local-m, max_context: 8192}\n" + "routing: {offline_fallback_to_local: true}\n" + "upstreams:\n" +
      "  - {name: primary, url: \"" + closed + "/v1\", models: [m], fallbacks: [local]}\n" +
      "  - {name: claude, api: anthropic, url: \"" + closed + "\", models: [claude-m], fallbacks: [local]}\n");
  const std::string poem = "please write a poem";
  // Two older turns, the first 20000 characters long, too much for the budget under max_context
  // 8192. The check on the local request expects them gone and the poem kept.
  const std::string old_turns = R"({"role":"user","content":")" + std::string(20000, 'o') +
                                R"("},{"role":"assistant","content":"ok"},)";
  // The model decides the way to the local model: m and claude-m are listed by entries with their
  // own fallbacks, while gpt-x and claude-x match no entry and go to the default upstream. The
  // from field is the upstream name expected in the fallback log line.
  const struct Case {
    const char* name;
    std::string path, body, credential, from;
    ledger::Api api;
    std::vector<std::string> answer;  // in the client's body, in this order
  } cases[] = {
      {"Responses, whole, through the entry's list", "/v1/responses",
       R"({"model":"m","input":")" + poem + R"("})", "authorization: Bearer client-key", "primary", ledger::Api::responses,
       {R"("object":"response")", R"("status":"completed")", R"("text":"hi")"}},
      {"Responses, streamed, offline", "/v1/responses",
       R"({"model":"gpt-x","input":[{"role":"user","content":")" + poem + R"("}],"stream":true})",
       "authorization: Bearer client-key", "default", ledger::Api::responses,
       {"event: response.created\n", R"("type":"response.output_text.delta")", R"("delta":"Hello")",
        "event: response.completed\n"}},
      {"Messages, whole, offline, the budget applied", "/v1/messages",
       R"({"model":"claude-x","max_tokens":9,"messages":[)" + old_turns + R"({"role":"user","content":")" + poem +
           R"("}]})",
       "x-api-key: client-key", "default", ledger::Api::messages,
       {R"("type":"message")", R"("model":"claude-x")", R"("text":"hi")"}},
      {"Messages, streamed, through the entry's list", "/v1/messages",
       R"({"model":"claude-m","max_tokens":9,"stream":true,"messages":[{"role":"user","content":")" + poem +
           R"("}]})",
       "x-api-key: client-key", "claude", ledger::Api::messages,
       {"event: message_start\n", R"("text":"Hello")", "event: message_stop\n"}},
  };
  // Numbers the requests for their ids and doubles as the expected total at the local server,
  // since each case asks it exactly once.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions o;
    o.headers.push_back(c.credential);
    o.headers.push_back("x-request-id: door-" + std::to_string(++n));
    const auto r = http(server_->url(c.path), c.body, o);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-varnhold-route"), "local");
    std::size_t at = 0;
    for (const auto& part : c.answer) {
      // Each search starts where the previous part was found, so parts that appear in the wrong
      // order fail the test.
      at = r.body.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << "\n" << r.body;
    }
    // The client must get its own door's format, with no trace of the chat completions object
    // names.
    EXPECT_EQ(r.body.find("chat.completion"), std::string::npos) << r.body;

    // The local model was asked in chat completions for the kept conversation, without the client's key.
    ASSERT_EQ(local_.server().request_count(), n);
    // The count has just been asserted, so the last request is known to belong to this case and
    // not to an earlier one.
    const auto asked = local_.last();
    EXPECT_EQ(asked.target, "/v1/chat/completions");
    // The closing bracket directly after the poem proves that it is the single message left in the
    // conversation.
    EXPECT_NE(asked.body.find(R"("model":"local-m","messages":[{"role":"user","content":")" + poem + "\"}]"),
              std::string::npos)
        << asked.body;
    for (const char* name : {"authorization", "x-api-key"}) EXPECT_FALSE(asked.header(name).has_value()) << name;
    EXPECT_FALSE(logs_.matching("Fallback: upstream=" + c.from + " → local: Failed to connect").empty());

    // The record names the route that answered.
    std::optional<ledger::Row> row;
    // The record may appear after the client already has its answer, so this polls every 10ms for
    // up to two seconds and matches on the request id sent above.
    for (const auto until = Clock::now() + 2s; !row && Clock::now() < until; std::this_thread::sleep_for(10ms))
      for (auto& recorded : server_->state().observers->recent.recent())
        if (recorded.request_id == "door-" + std::to_string(n)) row = std::move(recorded);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->api, c.api);
    EXPECT_EQ(row->route, ledger::Route::local);
    EXPECT_EQ(row->upstream, "local");
  }
  // Nothing fits the local budget: the chain leaves the local model out and its failure is passed on.
  const auto r = http(server_->url("/v1/responses"), R"({"model":"m","input":")" + std::string(30000, 'p') + "\"}");
  // The entry for m does list the local model, but 30000 characters do not fit, so the client gets
  // the connection failure as a 502 marked remote. The local request count below stays at n.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");
  EXPECT_NE(r.body.find("Failed to call upstream"), std::string::npos) << r.body;
  EXPECT_EQ(local_.server().request_count(), n);

  // Logged for the two cases that used the default upstream. The other two reached the local model
  // through their entry's list, which does not write this line.
  EXPECT_EQ(logs_.matching("(upstream unreachable: answering from the local model)").size(), 2u);
  const std::string stats = server_->stats();
  // One fallback from claude, two from default and one from primary make the total of 4 that the
  // metrics report below. The request that was too large adds none.
  EXPECT_NE(stats.find(R"("fallbacks":{"claude→local":1,"default→local":2,"primary→local":1})"), std::string::npos)
      << stats;
  // Each request counts once under its door, the ones the local model answered as local requests.
  for (const auto& [door, counts] : {std::pair{"/v1/messages", R"("local_requests":2,"output_tokens":0,"requests":2})"},
                                     {"/v1/responses", R"("local_requests":2,"output_tokens":0,"requests":3})"}}) {
    // Cuts out the door's entry from its key to the first closing brace and compares its end.
    // Responses shows 3 requests but 2 local ones because the request that was too large counts
    // there as well.
    const auto at = stats.find(std::string("\"") + door + "\":");
    ASSERT_NE(at, std::string::npos) << door;
    const std::string entry = stats.substr(at, stats.find('}', at) - at + 1);
    EXPECT_TRUE(entry.ends_with(counts)) << entry;
  }
  const std::string metrics = http(server_->url("/metrics"), {}, HttpOptions{.method = "GET"}).body;
  EXPECT_NE(metrics.find("\nvarnhold_fallbacks_total 4\n"), std::string::npos) << metrics;
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("client-key"), std::string::npos) << line;
}

// The client gives up after 300ms of a two second wait. The retry must then be dropped rather than
// sent for nobody.
TEST_F(ResilienceTest, ClientLeavingDuringTheWaitEndsIt) {
  primary_.set(in_turn({answer(429, {{"retry-after", "2"}})}));
  start({.server = ", retries: 1"});
  auto r = chat(chat_body("m", "please write a poem"), 300ms);
  EXPECT_EQ(r.status, 0);  // gave up
  // Sleeps past the moment the retry was due: 300 + 2500 = 2800ms after the start, against a wait
  // of 2000ms. Checking earlier would pass even if the retry were still pending.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(primary_.server().request_count(), 1u);
  EXPECT_EQ(logs_.matching("Retry 1/1: upstream=primary after 2000ms").size(), 1u);
}

// The wait is a timer on the request's own event loop: requests on the same worker threads
// are answered meanwhile.
TEST_F(ResilienceTest, AWaitHoldsUpNoOtherRequest) {
  // Chooses by the prompt rather than by turn, because the requests arrive together in no fixed
  // order. "slowly" contains "slow" and gets the 429; the poem requests get 200.
  primary_.set([](const ReceivedRequest& r, FakeConnection& c) {
    answer(r.body.find("slow") != std::string::npos ? 429 : 200, {{"retry-after", "2"}})(c);
  });
  start({.server = ", retries: 1"});
  auto waiting = std::async(std::launch::async, [&] { return chat(chat_body("m", "please write slowly")); });
  // The other requests must start after the wait has begun, and the retry line is the sign of
  // that. Without this they might finish before the 429 arrives and prove nothing.
  ASSERT_TRUE(logs_.wait_for("Retry 1/1", 2s));
  // The harness runs two worker threads; every one of these is answered while the wait lasts.
  std::vector<std::future<std::pair<long, Clock::duration>>> others;
  // Four requests for two worker threads, so that a blocked worker would be likely to hold up some
  // of them.
  for (int i = 0; i < 4; ++i)
    others.push_back(std::async(std::launch::async, [&] {
      const auto began = Clock::now();
      const long status = chat(chat_body("m", "please write a poem")).status;
      return std::pair(status, Clock::now() - began);
    }));
  for (auto& other : others) {
    auto [status, took] = other.get();
    EXPECT_EQ(status, 200);
    // Well below the two second wait, so a request stuck behind it would stand out.
    EXPECT_LT(took, 1s);
  }
  // The retry meets another 429, and with its single retry used up the request passes that on.
  EXPECT_EQ(waiting.get().status, 429);
}

// Here the request goes to the local model first, and the fallback runs the other way, from local
// to primary. The trigger is the error text and not the status: both local answers are 400, but
// only the second says the context was exceeded.
TEST_F(ResilienceTest, WholeLocalAnswerOverflowingTheContextGoesRemote) {
  local_.set(in_turn({answer(400, {}), [](FakeConnection& c) {
                        c.respond(400, R"({"error":{"message":"the request exceeds the available context size"}})",
                                  {{"content-type", "application/json"}});
                      }}));
  primary_.set(in_turn({answer(200)}));
  start({});
  // A 400 without the overflow text is passed on.
  auto r = chat(chat_body("m", "list the files"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(primary_.server().request_count(), 0u);
  r = chat(chat_body("m", "list the files"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kUsageBody);
  EXPECT_EQ(r.header("x-varnhold-route"), "remote");
  // The remote request must carry the model the client named, not local-m.
  EXPECT_NE(primary_.last().body.find(R"("model":"m")"), std::string::npos);
  EXPECT_EQ(primary_.last().header("authorization"), "Bearer client-key");
  EXPECT_EQ(logs_.matching("Local LLM 400 (model=m)").size(), 2u);  // both local answers
  for (auto line : {"Context overflow — falling back to remote for model=m",
                    "Fallback request: url=", "Fallback to remote succeeded: status=200 OK"})
    EXPECT_EQ(logs_.matching(line).size(), 1u) << line;
  EXPECT_NE(server_->stats().find(R"("fallbacks":{"local→primary":1})"), std::string::npos);

  // A local-only request is never sent remote.
  server_.reset();
  // The local fake has used up its steps and repeats the overflow answer, so the same error
  // arrives again. With the shell intent kept local, the client now gets that 400 itself.
  start({.routing = "local_only_intents: [shell]"});
  r = chat(chat_body("m", "list the files"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("exceeds the available context size"), std::string::npos);
  // Still the one request from the earlier fallback, as the fake's count runs on across proxy
  // restarts.
  EXPECT_EQ(primary_.server().request_count(), 1u);
}

// Covers an endpoint whose body is passed along rather than translated, first with a retry and
// then with a fallback to another model.
TEST_F(ResilienceTest, ForwardedPathsRetryAndFallBack) {
  // The odd spacing and the 1.50 are deliberate: parsing and writing the JSON again would probably
  // change them, so the comparisons below would notice.
  const std::string body = R"({"input": "x", "model": "m", "n": 1.50})";
  HttpOptions o;
  o.headers.push_back("authorization: Bearer client-key");

  primary_.set(in_turn({answer(503), answer(200)}));
  start({.server = ", retries: 1"});
  auto r = http(server_->url("/v1/embeddings"), body, o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(primary_.server().request_count(), 2u);
  // The retry must send the same bytes as the first attempt.
  EXPECT_EQ(primary_.last().body, body);
  EXPECT_EQ(primary_.last().header("authorization"), "Bearer client-key");
  const std::string metrics = http(server_->url("/metrics"), {}, HttpOptions{.method = "GET"}).body;
  EXPECT_NE(metrics.find("\nvarnhold_retries_total 1\n"), std::string::npos) << metrics;

  // The fallback asked for another model gets the body with only that changed, and its own key.
  server_.reset();
  primary_.set(in_turn({answer(503)}));
  // The YAML escape stands for é, so the model name holds a character outside ASCII. The expected
  // body below has it as the UTF-8 bytes c3 a9, with spacing and 1.50 untouched.
  start({.fallbacks = "[{upstream: backup, model: \"n\\u00e9\"}]"});
  r = http(server_->url("/v1/embeddings"), body, o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(backup_.last().body, "{\"input\": \"x\", \"model\": \"n\xc3\xa9\", \"n\": 1.50}");
  EXPECT_EQ(backup_.last().target, "/v1/embeddings");
  EXPECT_EQ(backup_.last().header("authorization"), "Bearer fb-key");
  EXPECT_FALSE(logs_.matching("Fallback: upstream=primary → backup: 503 Service Unavailable").empty());
  // The count is 1 because this proxy was started afresh and has served a single fallback.
  EXPECT_NE(http(server_->url("/metrics"), {}, HttpOptions{.method = "GET"}).body.find("\nvarnhold_fallbacks_total 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace varnhold::testing
