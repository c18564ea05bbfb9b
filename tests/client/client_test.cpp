// Transfers against fake servers on loopback: pooling, streaming with backpressure,
// cancellation, time-outs, connection failures and refused requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "client/client_harness.hpp"
#include "fakes/fake_server.hpp"

namespace varnhold::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using varnhold::testing::FakeConnection;
using varnhold::testing::FakeServer;
using varnhold::testing::ReceivedRequest;

using ClientTest = testing::ClientHarness;
using Header = std::pair<std::string, std::string>;

// Sends two requests, one after the other, through one client to a fake server and checks both
// ends: the status, headers and body the client reports, and the request the server received. The
// work is a coroutine that the harness runs to its end on the test's io_context; the server's
// records are examined only after that.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Request post(std::string url, std::string body = "{}") {
  return Request{std::move(url), {{"content-type", "application/json"}}, std::move(body)};
}

TEST_F(ClientTest, SequentialRequestsShareOneConnectionAndSendWhatWasAsked) {
  FakeServer server([](const ReceivedRequest& request, FakeConnection& conn) {
    conn.respond(200, "answer to " + request.body, {{"Content-Type", "text/plain"}, {"X-Trace", "a b"}});
  });
  auto client = make_client();
  // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
  // named variable that lives until run returns.
  auto task = [&]() -> asio::awaitable<void> {
    for (std::string body : {"first", "second"}) {
      Request request{server.url("/v1/chat/completions"),
                      {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-empty", ""}},
                      body};
      auto transfer = client->start(std::move(request));
      auto head = co_await transfer->wait_headers();
      // EXPECT is used throughout the coroutine because ASSERT contains a plain return, which a
      // coroutine does not allow.
      EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().debug());
      EXPECT_EQ(transfer->status(), 200u);
      // The server sent Content-Type and X-Trace; the client reports the names in lower case.
      EXPECT_THAT(transfer->headers(), ::testing::Contains(Header{"content-type", "text/plain"}));
      EXPECT_THAT(transfer->headers(), ::testing::Contains(Header{"x-trace", "a b"}));
      auto all = co_await transfer->read_all();
      // The body is read to its end before the next request starts, which leaves the connection
      // free for reuse.
      EXPECT_EQ(all.value_or("error"), "answer to " + body);
    }
  };
  run(task());
  EXPECT_EQ(server.connections_accepted(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/chat/completions");
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("authorization"), "Bearer k");
  // An empty value must still be sent: a header that is absent would give nullopt, as for the two
  // names below.
  EXPECT_EQ(first.header("x-empty"), "");
  EXPECT_EQ(first.header("expect"), std::nullopt);
  EXPECT_EQ(first.header("accept-encoding"), std::nullopt);
  EXPECT_EQ(requests[1].connection, first.connection);
}

}  // namespace
}  // namespace varnhold::client
