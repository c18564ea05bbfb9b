// Faults and load through the whole server: many requests counted exactly, clients that
// leave over and over without leaking, and hostile bodies at the intake.
#include "fakes/fake_server.hpp"
#include "proxy/harness.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// One answer costs 2 input tokens and 1 output token, the factors behind the totals checked below:
// 10200 requests give 20400 and 10200.
constexpr std::string_view kAnswer = R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1}})";

// Counts for the whole process, so the sockets of the proxy, the fake upstream and the test's own
// clients are in the sum. The handle that reads the directory is counted too, on both sides of a
// comparison, so it cancels out.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A reusable keep-alive client for many sequential requests.
class KeepAliveClient {
 public:
  KeepAliveClient() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // Returning the full size tells curl the bytes were taken; less would fail the transfer. The
    // plus sign turns the lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  }
  ~KeepAliveClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  long post(const std::string& url, const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // curl keeps this pointer without copying and takes the length with strlen, so body must live
    // through the perform and hold no zero byte.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    // A failed transfer leaves 0, which a check for 200 cannot mistake for an answer.
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_;
};

class FaultsTest : public ::testing::Test {
 protected:
  std::string config() const {
    return "server: {upstream_url: \"" + upstream_.url("/v1") + "\", upstream_timeout_secs: 10}\n" +
           "llm: {endpoint: \"" + upstream_.url("/v1/chat/completions") + "\", model: local-m}\n";
  }
  FakeServer upstream_{[](const ReceivedRequest& r, FakeConnection& c) {
    // A body with "stall" in it gets no answer: the handler holds the connection until the proxy
    // closes it or 10 seconds pass.
    if (r.body.find("stall") != std::string::npos) {
      c.wait_peer_closed(10s);
      return;
    }
    c.respond(200, kAnswer, {{"content-type", "application/json"}});
  }};
};

TEST_F(FaultsTest, ManyRequestsAddUpExactly) {
  TestServer server(config());
  const std::string url = server.url("/v1/chat/completions");
  const std::string body = chat_body("m", "write a poem");
  {
    KeepAliveClient client;
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(client.post(url, body), 200) << i;
  }
  std::vector<std::thread> threads;
  // The threads just count their successes; the check is made on the main thread after the joins.
  std::atomic<int> ok{0};
  for (int t = 0; t < 200; ++t)
    threads.emplace_back([&] {
      KeepAliveClient client;
      if (client.post(url, body) == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
  const std::string stats = server.stats();
  EXPECT_NE(stats.find(R"("remote":{"bypass_requests":0,"input_tokens":20400,"output_tokens":10200,"requests":10200,)"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find(R"("requests_processed":10200)"), std::string::npos);
}

TEST_F(FaultsTest, ClientsLeavingRepeatedlyLeakNothing) {
  TestServer server(config());
  const std::string url = server.url("/v1/chat/completions");
  // Warm up the pools, then measure.
  http(url, chat_body("m", "write a poem"));
  const std::size_t fds_before = open_descriptors();
  const std::size_t closed_before = upstream_.connections_closed_by_peer();
  const std::size_t received_before = upstream_.request_count();
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    HttpOptions o;
    o.timeout = 20ms;  // gives up while the upstream stalls
    // Both texts contain "stall", so both hang. Every third body, starting with i = 0, asks for a
    // stream, so streamed and plain requests are both cancelled.
    http(url, chat_body("m", i % 2 ? "stall" : "stall please", i % 3 == 0), o);
  }
  // Every transfer that reached the upstream was cancelled: the fake saw each of those connections
  // closed by us (a client may also leave before its request was forwarded at all).
  const std::size_t received = upstream_.request_count() - received_before;
  // More than 900 of the 1000 must get through, so the check below cannot pass on a handful of
  // requests.
  EXPECT_GT(received, kCycles * 9 / 10);
  EXPECT_TRUE(upstream_.wait_until(
      [&] { return upstream_.connections_closed_by_peer() - closed_before >= received; }, 20s))
      << upstream_.connections_closed_by_peer() - closed_before << " of " << received;
  std::this_thread::sleep_for(200ms);
  // One descriptor lost per cycle would add about 1000, far above the slack of 8.
  EXPECT_LE(open_descriptors(), fds_before + 8);
  EXPECT_EQ(http(url, chat_body("m", "write a poem")).status, 200);
}

TEST_F(FaultsTest, BodySizeLimitIsExact) {
  TestServer server(config());
  const std::string url = server.url("/v1/chat/completions");
  std::string body = chat_body("m", "write a poem");
  // Trailing spaces are legal JSON whitespace, so the padded body still parses and its size is the
  // one thing under test.
  body.append(2 * 1024 * 1024 - body.size(), ' ');
  ASSERT_EQ(body.size(), 2097152u);
  EXPECT_EQ(http(url, body).status, 200);
  body.push_back(' ');
  auto r = http(url, body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(FaultsTest, DeepNestingIsRefusedWithoutCrashing) {
  TestServer server(config());
  // About 200 KB, well under the 2 MiB limit, with balanced brackets: what gets refused is the
  // depth, not the size or a syntax error.
  const std::string deep = R"({"model":"m","messages":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = http(server.url("/v1/chat/completions"), deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: recursion limit exceeded at line 1 column"))
      << r.body.substr(0, 200);
  // A parser that overflowed the stack would have taken the process down, and this request with
  // it.
  EXPECT_EQ(http(server.url("/health"), {}, HttpOptions{.method = "GET"}).status, 200);
}

}  // namespace
}  // namespace varnhold::testing
