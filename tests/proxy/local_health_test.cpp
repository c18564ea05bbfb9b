// The local model's health and load in the decision, end to end: a fake local model server that
// refuses, answers 503 or never answers, and a fake remote; each door, whole and streamed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/chat_answers.hpp"
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// Answers whole requests with `whole`, streamed ones (a body asking "stream":true) with `stream`.
ScriptedServer::Handler answering(std::string whole, std::vector<std::string> stream) {
  // The stream flag is found by a plain text search, so a body must spell it without a space after
  // the colon; `"stream": true` would get the whole answer. The captured answers are only read, so
  // one handler can serve many requests.
  return [whole = std::move(whole), stream = std::move(stream)](const ReceivedRequest& r, FakeConnection& c) {
    if (r.body.find(R"("stream":true)") == std::string::npos) {
      c.respond(200, whole, {{"content-type", "application/json"}});
      return;
    }
    c.start_chunked(200, {{"content-type", "text/event-stream"}});
    for (const auto& part : stream) c.write_chunk(part);
    c.end_chunked();
  };
}

// What an attempt at the local model meets. Refuses is a port nobody listens at, Busy503 an
// immediate 503, and Silent a connection that is accepted and then left without an answer for
// longer than the default upstream timeout.
enum class Local { Answers, Refuses, Busy503, Silent };
// Why a request would go local. Classified and LocalOnly send the same body with model gpt-x and
// differ in the configuration alone: LocalOnly needs a server started with `local_only` set.
// NamesLocal asks for local-m.
enum class Kind { Classified, NamesLocal, LocalOnly };
enum class Door { Chat, Responses, Messages };

const char* name(Local l) {
  switch (l) {
    case Local::Answers: return "answers";
    case Local::Refuses: return "refuses";
    case Local::Busy503: return "503";
    case Local::Silent: return "silent";
  }
  return "";
}
const char* name(Kind k) { return k == Kind::Classified ? "classified" : k == Kind::NamesLocal ? "names-local" : "local-only"; }
const char* name(Door d) { return d == Door::Chat ? "chat" : d == Door::Responses ? "responses" : "messages"; }

class LocalHealthTest : public ::testing::Test {
 protected:
  // Can be called again within a test: the new server replaces the old one, while the fakes and
  // the log capture keep their counts. `llm_extra` is spliced into the block mapping under `llm`,
  // so its lines need two spaces of indent and a final newline. The default of 1000 failures keeps
  // the breaker shut in tests that are not about it.
  void start(Local local, bool local_only, std::string llm_extra = "  unhealthy_after: 1000\n",
             int timeout_secs = 1) {
    switch (local) {
      case Local::Answers:
        local_.set(answering(std::string(kChatAnswer), kChatStream));
        break;
      case Local::Busy503:
        local_.respond(503, R"({"error":"server busy, please try again."})");
        break;
      case Local::Silent:
        // Three seconds of silence outlast the default upstream timeout of one second, so the
        // proxy gives up first.
        local_.set([](const ReceivedRequest&, FakeConnection& c) { c.sleep(3s); });
        break;
      case Local::Refuses:
        break;
    }
    // In the Refuses case the endpoint does not point at `local_` at all, so that fake cannot
    // count the attempts.
    const std::string endpoint = local == Local::Refuses
                                     ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions"
                                     : local_.server().url("/v1/chat/completions");
    // The one remote fake stands behind both upstream settings. The OpenAI base includes /v1 and
    // the Anthropic base does not. The local-only line can be appended at the end because
    // `routing` is the last block.
    server_ = std::make_unique<TestServer>(
        "server:\n  upstream_url: \"" + remote_.server().url("/v1") + "\"\n  anthropic_upstream_url: \"" +
        remote_.server().url("") + "\"\n  upstream_timeout_secs: " + std::to_string(timeout_secs) + "\n" + "llm:\n  endpoint: \"" + endpoint +
        "\"\n  model: local-m\n" + llm_extra + "routing:\n  confidence_threshold: 0.8\n" +
        (local_only ? "  local_only_intents: [shell]\n" : ""));
  }
  HttpResult send(Door door, Kind kind, bool stream) {
    const std::string model = kind == Kind::NamesLocal ? "local-m" : "gpt-x";
    const std::string s = stream ? "true" : "false";
    std::string path, body;
    std::vector<std::string> headers = {"content-type: application/json"};
    switch (door) {
      case Door::Chat:
        path = "/v1/chat/completions";
        body = chat_body(model, "list the files with ls", stream);
        break;
      case Door::Responses:
        path = "/v1/responses";
        body = R"({"model":")" + model + R"(","input":"list the files with ls","stream":)" + s + "}";
        break;
      case Door::Messages:
        path = "/v1/messages";
        body = R"({"model":")" + model +
               R"(","max_tokens":16,"messages":[{"role":"user","content":"list the files with ls"}],"stream":)" + s +
               "}";
        headers.push_back("anthropic-version: 2023-06-01");
        break;
    }
    HttpOptions o;
    o.headers = headers;
    return http(server_->url(path), body, o);
  }

  LogCapture logs_;
  ScriptedServer local_;
  // The remote answers in the chat shape whichever door was used. The tests look at status and
  // headers of remote answers, so the shape of the body does not matter here.
  ScriptedServer remote_{answering(std::string(kChatAnswer), kChatStream)};
  std::unique_ptr<TestServer> server_;
};

// A classifier's local choice that fails before its answer goes where it would have gone without
// the classifier; a request that names the local model, or a local-only intent, keeps the failure.
TEST_F(LocalHealthTest, FailedLocalAttemptsGoRemoteOnlyForTheClassifiersChoice) {
  for (const Local local : {Local::Answers, Local::Refuses, Local::Busy503, Local::Silent}) {
    for (const bool local_only : {false, true}) {
      start(local, local_only);
      for (const Door door : {Door::Chat, Door::Responses, Door::Messages}) {
        for (const Kind kind : {Kind::Classified, Kind::NamesLocal, Kind::LocalOnly}) {
          // Pairs the kinds with the configuration: a server without local-only intents gets
          // Classified and NamesLocal, one with them gets LocalOnly. That makes 3 doors × 2 kinds
          // × 2 modes = 12 requests on the first and 6 on the second.
          if ((kind == Kind::LocalOnly) != local_only) continue;
          for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(name(local)) + " " + name(door) + " " + name(kind) + (stream ? " stream" : ""));
            // The counts before the request are kept because the fakes and the captured log
            // outlive each server of the outer loops; only the differences belong to this request.
            const auto local_before = local_.server().request_count();
            const auto remote_before = remote_.server().request_count();
            const auto warned_before = logs_.matching("Local model unavailable — sent remote (reason=").size();
            auto r = send(door, kind, stream);
            const bool served_locally = local == Local::Answers;
            // A request is diverted when the local attempt failed and nothing but the classifier
            // had chosen it. All other failures go back to the client.
            const bool diverted = !served_locally && kind == Kind::Classified;
            if (local != Local::Refuses) {
              // Exactly one attempt, so a failed one is not repeated against the local model.
              EXPECT_EQ(local_.server().request_count() - local_before, 1u);
            }
            EXPECT_EQ(remote_.server().request_count() - remote_before, diverted ? 1u : 0u);
            EXPECT_EQ(logs_.matching("Local model unavailable — sent remote (reason=").size() - warned_before,
                      diverted ? 1u : 0u);
            if (served_locally || diverted) {
              EXPECT_EQ(r.status, 200) << r.body;
              EXPECT_EQ(r.header("x-varnhold-route"), served_locally ? "local" : "remote");
              // The rule that decided, next to the route, on every door.
              const char* rule = kind == Kind::Classified ? "fast-local"
                                 : kind == Kind::NamesLocal ? "names llm.model"
                                                            : "local_only";
              EXPECT_EQ(r.header("x-varnhold-route-reason"), rule);
            } else {
              // The local model's own 503 is passed on as such, while a refused connection and a
              // timeout both become 502.
              EXPECT_EQ(r.status, local == Local::Busy503 ? 503 : 502) << r.body;
            }
          }
        }
      }
      const std::string stats = server_->stats();
      if (local != Local::Answers && !local_only) {
        // Of the 12 requests to this server the 6 classified ones were diverted: 3 doors, each
        // whole and streamed. The failures that went back to the client are not in this figure.
        EXPECT_NE(stats.find(R"("failed":6)"), std::string::npos) << stats;
      }
      // Even 12 failures are far from the 1000 that would mark the model down.
      EXPECT_NE(stats.find(R"("state":"up")"), std::string::npos) << stats;
    }
  }
}

// Three failures in a row mark the model down: classified requests go remote at once without
// touching it, and the probe of /health brings it back within one interval.
TEST_F(LocalHealthTest, TheBreakerOpensAfterFailuresAndTheProbeClosesIt) {
  std::atomic<bool> healthy{false};
  start(Local::Answers, false, "  unhealthy_after: 3\n  health_interval_secs: 1\n");
  local_.set([&](const ReceivedRequest& r, FakeConnection& c) {
    // While unhealthy the fake refuses every path, /health included, so a probe that comes early
    // cannot bring the model back before the test wants it.
    if (!healthy) {
      c.respond(503, R"({"error":{"message":"Loading model"}})", {{"content-type", "application/json"}});
      return;
    }
    if (r.target == "/health") {
      c.respond(200, R"({"status":"ok"})", {{"content-type", "application/json"}});
      return;
    }
    answering(std::string(kChatAnswer), kChatStream)(r, c);
  });
  // Each of these tries the local model, gets a 503 and is answered by the remote, hence the 200.
  // The third one reaches `unhealthy_after`.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(Door::Chat, Kind::Classified, false).status, 200);
  // Probes arrive at the same fake, so the total request count would depend on timing; counting by
  // path leaves them out.
  const auto chat_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : local_.server().requests()) n += r.target == "/v1/chat/completions";
    return n;
  };
  EXPECT_EQ(chat_requests(), 3u);
  auto down = send(Door::Chat, Kind::Classified, true);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.header("x-varnhold-route"), "remote");
  EXPECT_EQ(chat_requests(), 3u);  // not tried while down
  EXPECT_EQ(logs_.matching("local model down → remote").size(), 1u);
  EXPECT_NE(server_->stats().find(R"("state":"down")"), std::string::npos);

  healthy = true;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // The probe runs once a second and the deadline is three, so a slow machine has some room. If
  // the state does not change in time the loop just ends, and the route check below fails.
  while (server_->stats().find(R"("state":"up")") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto back = send(Door::Chat, Kind::Classified, false);
  EXPECT_EQ(back.header("x-varnhold-route"), "local");
  EXPECT_EQ(chat_requests(), 4u);
  const std::string stats = server_->stats();
  // The three requests that failed locally count as failed, and the one sent while the model was
  // down counts as down. The last request was served locally and adds nothing.
  EXPECT_NE(stats.find(R"("diverted":{"busy":0,"down":1,"failed":3})"), std::string::npos) << stats;
}

// The probe costs nothing while the model is up: its /health is never asked.
TEST_F(LocalHealthTest, AHealthyModelIsNeverProbed) {
  start(Local::Answers, false, "  unhealthy_after: 3\n  health_interval_secs: 1\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(Door::Chat, Kind::Classified, i % 2 == 0).status, 200);
  // One and a half intervals without requests: a probe that ran on the clock alone would have come
  // by now.
  std::this_thread::sleep_for(1500ms);
  for (const auto& r : local_.server().requests()) EXPECT_NE(r.target, "/health");
}

// With one place, a classified request goes remote while a slow local stream holds it; a request
// naming the local model waits for the place; a waiting client that leaves is never served.
TEST_F(LocalHealthTest, TheCapSendsClassifiedRequestsRemoteAndQueuesTheOthers) {
  std::atomic<int> served{0};
  // The queue timeout of 5 seconds and the upstream timeout of 10 are both well above the 800 ms
  // the slow request takes, so neither can decide the outcome.
  start(Local::Answers, false, "  max_concurrent: 1\n  queue_timeout_secs: 5\n", 10);
  local_.set([&](const ReceivedRequest& r, FakeConnection& c) {
    ++served;
    // The sleep comes after `served` is raised and before the first byte, so the test can see the
    // place taken while it is still held.
    if (r.body.find("slow") != std::string::npos) c.sleep(800ms);
    answering(std::string(kChatAnswer), kChatStream)(r, c);
  });
  auto slow = std::async(std::launch::async, [&] {
    return http(server_->url("/v1/chat/completions"), chat_body("local-m", "slow: list the files", true));
  });
  // Without this wait the classified request could arrive first and take the single place itself.
  ASSERT_TRUE(local_.server().wait_until([&] { return served.load() == 1; }, 3s));

  auto classified = send(Door::Chat, Kind::Classified, false);
  EXPECT_EQ(classified.status, 200);
  EXPECT_EQ(classified.header("x-varnhold-route"), "remote");
  EXPECT_EQ(served.load(), 1);

  // A client that gives up while queued leaves the queue.
  HttpOptions impatient;
  // 200 ms is shorter than the slow stream's 800 ms, so this client leaves while the place is
  // still taken.
  impatient.timeout = 200ms;
  auto left = http(server_->url("/v1/chat/completions"), chat_body("local-m", "left"), impatient);
  EXPECT_FALSE(left.error.empty());

  // This one queues behind the client that left. It gets its turn when the slow stream ends,
  // provided the abandoned entry does not take the place instead.
  auto waited = send(Door::Chat, Kind::NamesLocal, false);
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.header("x-varnhold-route"), "local");
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(served.load(), 2);  // the slow stream and the one that waited; never the one that left
  for (const auto& r : local_.server().requests()) EXPECT_EQ(r.body.find("left"), std::string::npos);
  EXPECT_NE(server_->stats().find(R"("busy":1)"), std::string::npos);
}

// Nobody frees the place in time: 503 with retry-after, in the door's error shape.
TEST_F(LocalHealthTest, AQueueTimeOutAnswers503WithRetryAfter) {
  // The slow request holds the place for 2.5 seconds. The two requests below wait one after the
  // other for 1 second each, so both run out of time before it is free.
  start(Local::Answers, false, "  max_concurrent: 1\n  queue_timeout_secs: 1\n", 10);
  local_.set([&](const ReceivedRequest& r, FakeConnection& c) {
    if (r.body.find("slow") != std::string::npos) c.sleep(2500ms);
    answering(std::string(kChatAnswer), kChatStream)(r, c);
  });
  auto slow = std::async(std::launch::async, [&] {
    HttpOptions o;
    o.timeout = 5s;
    return http(server_->url("/v1/chat/completions"), chat_body("local-m", "slow", false), o);
  });
  ASSERT_TRUE(local_.server().wait_until([&] { return local_.server().request_count() == 1; }, 3s));
  auto chat = send(Door::Chat, Kind::NamesLocal, false);
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(chat.header("retry-after"), "1");
  EXPECT_NE(chat.body.find(R"("code":"LOCAL_BUSY")"), std::string::npos) << chat.body;
  auto messages = send(Door::Messages, Kind::NamesLocal, false);
  EXPECT_EQ(messages.status, 503);
  EXPECT_NE(messages.body.find(R"("type":"error")"), std::string::npos) << messages.body;
  slow.get();
}

}  // namespace
}  // namespace varnhold::testing
