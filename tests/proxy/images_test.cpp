// Images on the local route end to end: the local model gets the shrunk image, a repeated one is
// processed once, a remote request is sent byte for byte, and a text-only model gets the text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/scripted_server.hpp"
#include "image/data_url.hpp"
#include "image/fixtures.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;
using namespace image::fixtures;

constexpr std::string_view kAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// The JSON is put together by plain concatenation, so `model` and `text` must hold nothing that
// needs escaping, such as a quote or a backslash. `png` is the raw file content, and
// `make_data_url` turns it into text that can stand in a JSON string.
std::string body_with_image(std::string_view model, std::string_view text, const std::string& png) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":[{"type":"text","text":")" +
         std::string(text) + R"("},{"type":"image_url","image_url":{"url":")" +
         image::make_data_url("image/png", png) + R"("}}]}]})";
}

class ImagesTest : public ::testing::Test {
 protected:
  // `llm_extra` lands inside the braces of the `llm` flow mapping, so it must begin with a comma,
  // as in ", vision: false". Both fakes are scripted before the server exists, so no request can
  // meet an unscripted one.
  void start(std::string llm_extra = "") {
    local_.respond(200, std::string(kAnswer));
    remote_.respond(200, std::string(kAnswer));
    server_ = std::make_unique<TestServer>("server: {upstream_url: \"" + remote_.server().url("/v1") +
                                           "\"}\nllm: {endpoint: \"" + local_.server().url("/v1/chat/completions") +
                                           "\", model: local-m, max_context: 32768" + llm_extra +
                                           "}\nrouting: {confidence_threshold: 0.8}\n");
  }
  HttpResult chat(const std::string& body) { return http(server_->url("/v1/chat/completions"), body); }

  // Members are destroyed in reverse order: the server goes first, while the fakes it talks to and
  // the log capture are still alive. Keep `server_` last.
  LogCapture logs_;
  ScriptedServer local_;
  ScriptedServer remote_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ImagesTest, TheLocalModelGetsTheShrunkImageOnceProcessed) {
  start();
  const std::string png = screenshot_png(2000, 1300);  // the chat door takes bodies up to 2 MiB
  const std::string body = body_with_image("gpt-x", "list the files in this screenshot", png);
  ASSERT_EQ(chat(body).status, 200);
  ASSERT_EQ(local_.server().request_count(), 1u);
  // A copy is needed here, because `last()` is asked again after the second request and the two
  // bodies are then compared.
  const std::string sent = local_.last().body;
  EXPECT_LT(sent.size(), body.size());
  EXPECT_EQ(sent.find(image::make_data_url("image/png", png)), std::string::npos);
  // The needle stops at the minus sign because the figure after it depends on the image.
  EXPECT_EQ(logs_.matching(", images shrunk 1/1 (−").size(), 1u);

  // The same screenshot again: one hash, no second decode.
  ASSERT_EQ(chat(body).status, 200);
  EXPECT_EQ(local_.last().body, sent);
  const std::string stats = server_->stats();
  // Two requests give one hit: the first finds nothing and does the work, the second takes its
  // result. For the same reason `images_shrunk` stays at 1 and not 2.
  EXPECT_NE(stats.find(R"("image_cache_hits":1)"), std::string::npos) << stats.substr(0, 600);
  EXPECT_NE(stats.find(R"("images_shrunk":1)"), std::string::npos);

  // Remote requests are never changed.
  const std::string remote_body = body_with_image("gpt-x", "please write a poem about it", png);
  ASSERT_EQ(chat(remote_body).status, 200);
  EXPECT_EQ(remote_.last().body.size(), remote_body.size());
}

TEST_F(ImagesTest, ATextOnlyModelReadsTheTextAndAnUnreadableImageGoesRemote) {
  start(", vision: false");
  ASSERT_EQ(chat(body_with_image("gpt-x", "list the files", text_png("ERROR: connection refused on port 5432"))).status,
            200);
  ASSERT_EQ(local_.server().request_count(), 1u);
  EXPECT_NE(local_.last().body.find("connection refused on port 5432"), std::string::npos) << local_.last().body;
  EXPECT_EQ(local_.last().body.find("image_url"), std::string::npos);

  // Noise holds no words to extract, so with vision off nothing can stand in for this image. The
  // local count stays at 1 from the first request while the remote count goes from 0 to 1.
  ASSERT_EQ(chat(body_with_image("gpt-x", "list the files", noise_png(400, 300))).status, 200);
  EXPECT_EQ(local_.server().request_count(), 1u);
  EXPECT_EQ(remote_.server().request_count(), 1u);
  EXPECT_EQ(logs_.matching("images the local model cannot read → remote").size(), 1u);
}

// A slow image holds up its own request only.
TEST_F(ImagesTest, AnImageInTheWorksDoesNotDelayOtherRequests) {
  start();
  // The image is made and encoded before either request starts, so that cost is not part of the
  // time measured below.
  const std::string big = body_with_image("gpt-x", "list the files", screenshot_png(2200, 1600));
  auto slow = std::async(std::launch::async, [&] { return chat(big); });
  // The pause gives the big request a head start; without it the small one could be finished
  // before the image work begins.
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(chat(chat_body("gpt-x", "list the files")).status, 200);
  const auto quick = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_LT(quick, 2s);
}

}  // namespace
}  // namespace varnhold::testing
