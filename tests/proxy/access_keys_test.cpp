// Access keys end to end: every door and a forwarded path refuse a request without a good key
// before anything is sent, in the door's error shape; an admitted one reaches its upstream with
// the upstream's own key, never the access key, and its key's name is in the ledger and /stats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "auth/key_store.hpp"
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":20,"total_tokens":50}})";

class AccessKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("keys-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "keys.sqlite3").string();
    auto store = auth::KeyStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error();
    const auto now = Clock::now();
    const auto today = std::chrono::floor<std::chrono::days>(now);
    good_ = *store->add("alice", {.models = {"*"}}, now);
    limited_ = *store->add("bob", {.models = {"gpt-x"}, .rpm = 2}, now);
    thrifty_ = *store->add("carol", {.models = {"*"}, .daily_tokens = 40}, now);
    expired_ = *store->add("dave", {.models = {"*"}, .expires = today}, now - std::chrono::days(3));
    revoked_ = *store->add("erin", {.models = {"*"}}, now);
    narrow_ = *store->add("frank", {.models = {"gpt-x"}}, now);
    ASSERT_TRUE(store->revoke("erin", now).has_value());
    remote_.respond(200, std::string(kAnswer));
    server_ = std::make_unique<TestServer>(
        "server:\n  upstream_url: \"" + remote_.server().url("/v1") + "\"\n  anthropic_upstream_url: \"" +
        remote_.server().url("") + "\"\n" + "llm: {endpoint: \"" + remote_.server().url("/v1/chat/completions") +
        "\", model: local-m}\n" + "auth: {mode: keys, keys_path: \"" + path_ + "\"}\n" +
        "upstreams:\n  - {name: keyed, url: \"" + remote_.server().url("/v1") +
        "\", api_key: sk-upstream, models: [m-keyed]}\n");
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  enum class Door { Chat, Responses, Messages, Embeddings };
  HttpResult send(Door door, std::string model, std::vector<std::string> headers) {
    std::string path, body;
    switch (door) {
      case Door::Chat:
        path = "/v1/chat/completions";
        body = chat_body(model, "write a poem");
        break;
      case Door::Responses:
        path = "/v1/responses";
        body = R"({"model":")" + model + R"(","input":"write a poem"})";
        break;
      case Door::Messages:
        path = "/v1/messages";
        body = R"({"model":")" + model + R"(","max_tokens":9,"messages":[{"role":"user","content":"write a poem"}]})";
        headers.push_back("anthropic-version: 2023-06-01");
        break;
      case Door::Embeddings:
        path = "/v1/embeddings";
        body = R"({"model":")" + model + R"(","input":"x"})";
        break;
    }
    HttpOptions o;
    o.headers.insert(o.headers.end(), headers.begin(), headers.end());
    return http(server_->url(path), body, o);
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string good_, limited_, thrifty_, expired_, revoked_, narrow_;
  LogCapture logs_;
  ScriptedServer remote_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AccessKeysTest, RefusalsComeBeforeAnythingIsSentInTheDoorsShape) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string model;
    unsigned status;
  };
  const Case cases[] = {
      {"no key", {}, "gpt-x", 401},
      {"a provider key", {"authorization: Bearer sk-client"}, "gpt-x", 401},
      {"a wrong key", {"authorization: Bearer vh-0000000000000000000000000000000000000000000"}, "gpt-x", 401},
      {"an oversized value", {"x-api-key: vh-" + std::string(600, 'a')}, "gpt-x", 401},
      {"revoked", {"authorization: Bearer " + revoked_}, "gpt-x", 401},
      {"expired", {"x-api-key: " + expired_}, "gpt-x", 401},
      {"a model the key may not use", {"authorization: Bearer " + narrow_}, "m-keyed", 403},
  };
  for (const Door door : {Door::Chat, Door::Responses, Door::Messages, Door::Embeddings}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " door " + std::to_string(static_cast<int>(door)));
      auto r = send(door, c.model, c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (door == Door::Messages) {
        EXPECT_NE(r.body.find(R"("type":"error")"), std::string::npos) << r.body;
      } else {
        EXPECT_NE(r.body.find(R"({"error":{"code":")"), std::string::npos) << r.body;
      }
      for (const std::string& h : c.headers) EXPECT_EQ(r.body.find(h.substr(h.find(' ') + 1)), std::string::npos);
    }
  }
  EXPECT_EQ(remote_.server().request_count(), 0u);
  // A flood of refusals is one WARN line, not one per request.
  EXPECT_EQ(logs_.matching("request(s) for their access key").size(), 1u);
}

TEST_F(AccessKeysTest, AnAdmittedRequestCarriesTheUpstreamsKeyAndTheKeysName) {
  auto r = send(Door::Chat, "m-keyed", {"authorization: Bearer " + good_});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(remote_.last().header("authorization"), "Bearer sk-upstream");
  r = send(Door::Messages, "claude-x", {"x-api-key: " + good_, "authorization: Bearer sk-client"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(remote_.last().header("x-api-key").has_value());  // no api_key: no credential at all
  EXPECT_FALSE(remote_.last().header("authorization").has_value());
  for (const auto& request : remote_.server().requests()) {
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(good_), std::string::npos) << name;
  }
  const std::string stats = server_->stats();
  EXPECT_NE(stats.find(R"("alice":{"input_tokens":60,"output_tokens":40,"refused":0,"requests":2})"), std::string::npos)
      << stats;
  EXPECT_EQ(stats.find(good_), std::string::npos);
}

TEST_F(AccessKeysTest, LimitsAnswer429WithRetryAfter) {
  EXPECT_EQ(send(Door::Chat, "gpt-x", {"authorization: Bearer " + limited_}).status, 200);
  EXPECT_EQ(send(Door::Chat, "gpt-x", {"authorization: Bearer " + limited_}).status, 200);
  auto spent = send(Door::Chat, "gpt-x", {"authorization: Bearer " + limited_});
  EXPECT_EQ(spent.status, 429);
  const auto retry = spent.header("retry-after");
  ASSERT_TRUE(retry.has_value());
  EXPECT_GE(std::stoi(*retry), 1);
  EXPECT_LE(std::stoi(*retry), 60);

  // 50 tokens of a day's 40: the next request waits for midnight (UTC).
  EXPECT_EQ(send(Door::Chat, "gpt-x", {"authorization: Bearer " + thrifty_}).status, 200);
  auto day = send(Door::Chat, "gpt-x", {"authorization: Bearer " + thrifty_});
  EXPECT_EQ(day.status, 429);
  ASSERT_TRUE(day.header("retry-after").has_value());
  const auto now = Clock::now();
  const auto midnight = std::chrono::ceil<std::chrono::days>(now + 1s);
  EXPECT_LE(std::stoll(*day.header("retry-after")), std::chrono::duration_cast<std::chrono::seconds>(midnight - now).count() + 1);
  EXPECT_EQ(remote_.server().request_count(), 3u);
}

TEST_F(AccessKeysTest, ARevokeWhileRunningTakesEffectWithinASecond) {
  EXPECT_EQ(send(Door::Chat, "gpt-x", {"authorization: Bearer " + good_}).status, 200);
  auto store = auth::KeyStore::open(path_);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->revoke("alice", Clock::now()).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  long status = 200;
  while (status == 200 && std::chrono::steady_clock::now() < deadline) {
    status = send(Door::Chat, "gpt-x", {"authorization: Bearer " + good_}).status;
    if (status == 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 401);
}

}  // namespace
}  // namespace varnhold::testing
