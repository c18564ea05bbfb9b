// Transfers against fake servers on loopback: pooling, streaming with backpressure,
// cancellation, time-outs, connection failures and refused requests.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fakes/counting_upstream.hpp"
#include "fakes/fake_server.hpp"
#include "log/log.hpp"
#include "upstream/client_harness.hpp"

namespace varnhold::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using varnhold::testing::FakeConnection;
using varnhold::testing::FakeServer;
using varnhold::testing::ReceivedRequest;

using ClientTest = testing::BothEngines;
using Header = std::pair<std::string, std::string>;

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Request post(std::string url, std::string body = "{}") {
  return Request{std::move(url), {{"content-type", "application/json"}}, std::move(body)};
}

TEST_P(ClientTest, SequentialRequestsShareOneConnectionAndSendWhatWasAsked) {
  FakeServer server([](const ReceivedRequest& request, FakeConnection& conn) {
    conn.respond(200, "answer to " + request.body, {{"Content-Type", "text/plain"}, {"X-Trace", "a b"}});
  });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    for (std::string body : {"first", "second"}) {
      Request request{server.url("/v1/chat/completions"),
                      {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-empty", ""}},
                      body};
      auto transfer = client->start(std::move(request));
      auto head = co_await transfer->wait_headers();
      EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().debug());
      EXPECT_EQ(transfer->status(), 200u);
      EXPECT_THAT(transfer->headers(), ::testing::Contains(Header{"content-type", "text/plain"}));
      EXPECT_THAT(transfer->headers(), ::testing::Contains(Header{"x-trace", "a b"}));
      auto all = co_await transfer->read_all();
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
  EXPECT_EQ(first.header("x-empty"), "");
  EXPECT_EQ(first.header("expect"), std::nullopt);
  EXPECT_EQ(first.header("accept-encoding"), std::nullopt);
  EXPECT_EQ(first.header("host"), server.url("").substr(7));  // "127.0.0.1:port"
  EXPECT_EQ(first.header("accept"), "*/*");
  EXPECT_EQ(first.header("content-length"), "5");
  EXPECT_EQ(requests[1].connection, first.connection);
}

TEST_P(ClientTest, ManyConcurrentTransfersShareThePool) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) { conn.respond(200, "ok"); });
  auto client = make_client();
  constexpr int kConcurrent = 64;
  std::atomic<int> answered{0};
  std::atomic<int> finished{0};
  auto one_lane = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 5; ++round) {
      auto transfer = client->start(post(server.url()));
      if ((co_await transfer->read_all()).value_or("") == "ok") ++answered;
      ++finished;
    }
  };
  auto task = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int lane = 0; lane < kConcurrent; ++lane) asio::co_spawn(executor, one_lane(), asio::detached);
    while (finished < kConcurrent * 5) co_await pause_for(5ms);
  };
  run(task());
  EXPECT_EQ(answered, kConcurrent * 5);
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kConcurrent));
}

TEST_P(ClientTest, SeparateClientsKeepSeparatePoolsAndZeroMeansNoTimeLimit) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    conn.sleep(100ms);
    conn.respond(200, "ok");
  });
  auto shared = make_client();
  Options own;  // as the local model client builds it: a total time-out only, here none
  own.total_timeout = 0ms;
  auto separate = make_client(own);
  auto task = [&]() -> asio::awaitable<void> {
    for (auto* client : {&shared, &separate, &shared, &separate}) {
      auto transfer = (*client)->start(post(server.url()));
      auto body = co_await transfer->read_all();
      EXPECT_EQ(body.value_or("error"), "ok");
    }
  };
  run(task());
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// Byte `i` of the big body, so that order and completeness can be checked.
char pattern(std::size_t i) {
  return static_cast<char>('a' + i % 23);
}

TEST_P(ClientTest, SlowReaderPausesTheTransferAndMemoryStaysBounded) {
  constexpr std::size_t kTotal = 50u << 20;
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    constexpr std::size_t kPiece = 64 << 10;
    std::string source(kPiece + 23, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern(i);
    conn.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n");
    for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (!conn.write(std::string_view(source).substr(sent % 23, kPiece))) return;
    }
  });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->wait_headers()).has_value());
    // The reader dawdles: curl pauses, the socket buffers fill and the server's send blocks.
    for (int i = 0; i < 1000 && !server.write_blocked_now(); ++i) co_await pause_for(10ms);
    EXPECT_TRUE(server.write_blocked_now());
    EXPECT_LT(server.bytes_sent(), 20u << 20);
    std::size_t received = 0;
    bool in_order = true;
    for (int round = 0;; ++round) {
      auto chunk = co_await transfer->next_chunk();
      if (!chunk || !*chunk) {
        EXPECT_TRUE(chunk.has_value()) << chunk.error().debug();
        break;
      }
      for (std::size_t i = 0; i < (*chunk)->size() && in_order; i += 997) {
        in_order = (**chunk)[i] == pattern(received + i);
      }
      received += (*chunk)->size();
      if (round % 400 == 0) co_await pause_for(5ms);
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kTotal);
    EXPECT_LE(transfer->queued_peak(), kQueueLimit + (64u << 10));
  };
  run(task());
  EXPECT_GT(server.blocked_writes(), 0u);
}

// Server side of the cancellation tests: a few chunks, then silence until the peer goes.
void three_chunks_then_stall(const ReceivedRequest&, FakeConnection& conn) {
  conn.start_chunked(200, {{"content-type", "text/event-stream"}});
  for (int i = 0; i < 3; ++i) conn.write_chunk("data: " + std::to_string(i) + "\n\n");
  conn.wait_peer_closed(10s);
}

TEST_P(ClientTest, CancelEndsPendingWaitAndClosesTheConnection) {
  FakeServer server(three_chunks_then_stall);
  auto client = make_client();
  std::thread canceller;
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->wait_headers()).has_value());
    std::string seen;
    while (seen.find("data: 2") == std::string::npos) {
      auto chunk = co_await transfer->next_chunk();
      if (!chunk || !*chunk) co_return;
      seen += **chunk;
    }
    // Cancelled from another thread while this coroutine waits for the next chunk.
    canceller = std::thread([raw = transfer.get()] {
      std::this_thread::sleep_for(50ms);
      raw->cancel();
      raw->cancel();  // idempotent
    });
    // Joined before the transfer is destroyed, however this coroutine ends: the second cancel()
    // may still run after the first one has completed the wait below.
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } join_canceller{canceller};
    auto pending = co_await transfer->next_chunk();
    VARNHOLD_CO_ASSERT(!pending.has_value());
    EXPECT_TRUE(pending.error().cancelled);
    auto later = co_await transfer->wait_headers();
    EXPECT_TRUE(!later && later.error().cancelled);
  };
  run(task());
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }, 1s));
}

TEST_P(ClientTest, DroppingTheTransferMidBodyClosesTheConnection) {
  FakeServer server(three_chunks_then_stall);
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->next_chunk()).has_value());
  };
  run(task());
  EXPECT_TRUE(run_until([&] { return server.connections_closed_by_peer() == 1; }, 1s));
  // The pool holds nothing broken: the next request works on a new connection.
  FakeServer other([](const ReceivedRequest&, FakeConnection& conn) { conn.respond(200, "ok"); });
  auto again = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(other.url()));
    EXPECT_EQ((co_await transfer->read_all()).value_or("error"), "ok");
  };
  run(again());
}

TEST_P(ClientTest, TotalTimeOutEndsAStalledStream) {
  FakeServer server(three_chunks_then_stall);
  Options options;
  options.total_timeout = 300ms;
  auto client = make_client(options);
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->wait_headers()).has_value());
    auto body = co_await transfer->read_all();
    VARNHOLD_CO_ASSERT(!body.has_value());
    const Error& error = body.error();
    EXPECT_TRUE(error.timeout) << error.debug();
    EXPECT_TRUE(error.body);
    EXPECT_FALSE(error.connect);
    EXPECT_EQ(error.code, 28);
    EXPECT_THAT(error.message, ::testing::StartsWith("Operation timed out after "));
  };
  run(task());
}

TEST_P(ClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    // An interim response first; only the final head counts. Trailers are not kept.
    conn.write(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 429 Slow Down Please\r\nRetry-After: 7\r\nX-B: 2\r\nX-A: 1\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "5\r\nlater\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->wait_headers()).has_value());
    EXPECT_EQ(transfer->status(), 429u);
    EXPECT_EQ(transfer->headers(),
              (Headers{{"retry-after", "7"}, {"x-b", "2"}, {"x-a", "1"}, {"transfer-encoding", "chunked"}}));
    EXPECT_EQ((co_await transfer->read_all()).value_or("error"), "later");
    EXPECT_EQ(transfer->headers().size(), 4u);
  };
  run(task());
}

TEST_P(ClientTest, RefusedConnectionIsAConnectErrorWithItsCauses) {
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    // User info in the URL must not show up anywhere in the error.
    auto transfer = client->start(post("http://svc-user:s3cret-pw@127.0.0.1:1/v1"));
    auto head = co_await transfer->wait_headers();
    VARNHOLD_CO_ASSERT(!head.has_value());
    const Error& error = head.error();
    EXPECT_TRUE(error.connect);
    EXPECT_FALSE(error.timeout);
    EXPECT_FALSE(error.body);
    EXPECT_EQ(error.code, 7);
    EXPECT_EQ(error.os_error, ECONNREFUSED);
    EXPECT_THAT(error_chain(error),
                ::testing::MatchesRegex("Failed to connect to 127.0.0.1 port 1 after [0-9]+ ms: "
                                        "Couldn't connect to server \u2192 Connection refused"));
    for (const std::string& text : {error_chain(error), error.debug()}) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("svc-user"), std::string::npos) << text;
    }
  };
  run(task());
}

// With the Beast engine, libcurl is only set up by the first https:// transfer: several of them
// started at once from different threads on a fresh client all reach libcurl (here: refused).
TEST_P(ClientTest, HttpsTransfersSetUpLibcurlOnFirstUse) {
  auto client = make_client();
  std::vector<std::unique_ptr<Transfer>> transfers(4);
  {
    std::vector<std::thread> threads;
    for (auto& transfer : transfers)
      threads.emplace_back([&] { transfer = client->start(post("https://127.0.0.1:1/v1")); });
    for (auto& thread : threads) thread.join();
  }
  auto task = [&]() -> asio::awaitable<void> {
    for (auto& transfer : transfers) {
      auto head = co_await transfer->wait_headers();
      VARNHOLD_CO_ASSERT(!head.has_value());
      EXPECT_TRUE(head.error().connect);
      EXPECT_EQ(head.error().code, 7);
    }
  };
  run(task());
}

TEST_P(ClientTest, ConnectTimeOutIsAConnectAndTimeoutError) {
  // A listener with a full backlog leaves further connection attempts unanswered.
  FakeServer server([](const ReceivedRequest&, FakeConnection&) {});
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  Options options;
  options.connect_timeout = 300ms;
  auto client = make_client(options);
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
    auto head = co_await transfer->wait_headers();
    VARNHOLD_CO_ASSERT(!head.has_value());
    EXPECT_TRUE(head.error().connect) << head.error().debug();
    EXPECT_TRUE(head.error().timeout);
    EXPECT_EQ(head.error().code, 28);
  };
  run(task());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_P(ClientTest, UnsafeHeadersAndBadUrlsAreRefusedBeforeSending) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) { conn.respond(200, "ok"); });
  struct Case {
    std::string name, value, url;
    std::string message;
  };
  const std::string good = server.url("/");
  const Case cases[] = {
      {"authorization", "Bearer sk-1\r\nX-Injected: 1", good,
       "Invalid value of header \"authorization\": it contains CR, LF or NUL"},
      {"user-agent", "agent\nX: y", good,
       "Invalid value of header \"user-agent\": it contains CR, LF or NUL"},
      {"authorization", std::string("Bearer sk-1\0x", 13), good,
       "Invalid value of header \"authorization\": it contains CR, LF or NUL"},
      {"x-key: sk-1", "v", good, "Invalid header name in header #2: not a token"},
      {"", "v", good, "Invalid header name in header #2: not a token"},
      {"x-ok", "v", "http://127.0.0.1:" + std::to_string(server.port()) + "/a b", "Invalid URL: "},
      {"x-ok", "v", "not a url", "Invalid URL: "},
  };
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto transfer =
          client->start(Request{c.url, {{"content-type", "application/json"}, {c.name, c.value}}, "{}"});
      auto head = co_await transfer->wait_headers();
      SCOPED_TRACE(c.name);
      VARNHOLD_CO_ASSERT(!head.has_value());
      EXPECT_THAT(head.error().message, ::testing::StartsWith(c.message));
      EXPECT_EQ(head.error().message.find("sk-1"), std::string::npos);
      EXPECT_FALSE(head.error().connect);
      EXPECT_FALSE((co_await transfer->next_chunk()).has_value());
    }
  };
  run(task());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// An idle pooled connection that its server closes or resets while another transfer runs
// must not keep waking the loop, and later requests still get through.
TEST_P(ClientTest, IdleConnectionEndedByItsServerDoesNotSpinTheLoop) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    FakeServer server([reset](const ReceivedRequest& request, FakeConnection& conn) {
      if (request.body == "slow") {
        conn.sleep(400ms);
        conn.respond(200, "slow");
        return;
      }
      conn.respond(200, "quick");
      conn.sleep(50ms);
      if (reset) {
        conn.reset();
      } else {
        conn.close();
      }
    });
    auto client = make_client();
    auto slow = client->start(post(server.url(), "slow"));
    auto quick = client->start(post(server.url(), "quick"));
    std::optional<std::string> slow_body;
    auto task = [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await quick->read_all()).value_or("error"), "quick");
      slow_body = (co_await slow->read_all()).value_or("error");
    };
    asio::co_spawn(io_, task(), asio::detached);
    std::size_t handlers = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!slow_body && std::chrono::steady_clock::now() < deadline) handlers += io_.run_one_for(10ms);
    io_.restart();
    EXPECT_EQ(slow_body.value_or("unfinished"), "slow");
    EXPECT_LT(handlers, 200u);  // a level-triggered event left on would run thousands
    EXPECT_EQ(server.connections_accepted(), 2u);

    auto again = client->start(post(server.url(), "again"));
    auto next = [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await again->read_all()).value_or("error"), "quick");
    };
    run(next());
  }
}

TEST_P(ClientTest, WaitsCompleteOnTheWaitersOwnExecutor) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    conn.start_chunked(200);
    for (int i = 0; i < 5; ++i) conn.write_chunk("piece");
    conn.end_chunked();
  });
  // The client's loop runs on its own thread; the coroutine on the test's io_.
  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  std::thread loop([&] { client_io.run(); });
  auto options = shared_options(30s);
  options.libcurl_only = GetParam();
  auto client = Client::create(client_io.get_executor(), options).value();
  auto task = [&]() -> asio::awaitable<void> {
    auto here = [&] { return io_.get_executor().running_in_this_thread(); };
    auto transfer = client->start(post(server.url()));
    EXPECT_TRUE((co_await transfer->wait_headers()).has_value());
    EXPECT_TRUE(here());
    std::string body;
    while (true) {
      auto chunk = co_await transfer->next_chunk();
      EXPECT_TRUE(here());
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    EXPECT_EQ(body, "piecepiecepiecepiecepiece");
  };
  run(task());
  client.reset();
  guard.reset();
  loop.join();
}

// A chunk is handed on when it arrives, not when the next one does: the server sends the
// second chunk only after the client has seen the first (or after two seconds).
TEST_P(ClientTest, EachChunkIsHandedOnAsItArrives) {
  std::atomic<bool> first_seen{false};
  std::atomic<bool> waited_out{false};
  FakeServer server([&](const ReceivedRequest&, FakeConnection& conn) {
    conn.start_chunked(200, {{"content-type", "text/event-stream"}});
    conn.sleep(20ms);  // the head and the first chunk arrive apart
    conn.write_chunk("data: 1\n\n");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!first_seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    waited_out = !first_seen;
    conn.write_chunk("data: 2\n\n");
    conn.end_chunked();
  });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(post(server.url()));
    VARNHOLD_CO_ASSERT((co_await transfer->wait_headers()).has_value());
    auto first = co_await transfer->next_chunk();
    first_seen = true;
    VARNHOLD_CO_ASSERT(first.has_value() && first->has_value());
    EXPECT_EQ(**first, "data: 1\n\n");
    std::string rest;
    while (true) {
      auto chunk = co_await transfer->next_chunk();
      VARNHOLD_CO_ASSERT(chunk.has_value());
      if (!*chunk) break;
      rest += **chunk;
    }
    EXPECT_EQ(rest, "data: 2\n\n");
  };
  run(task());
  EXPECT_FALSE(waited_out);
}

// The body arrives whole and unchanged whatever its framing and however it is cut into reads:
// many elements in one read, a chunk header split across reads, bodies larger than a read
// buffer, a body that runs to the close.
TEST_P(ClientTest, BodiesArriveWholeWhateverTheirFramingAndPieces) {
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  std::string small_chunks;
  std::string small_body;
  for (int i = 0; i < 300; ++i) {
    const std::string event = "data: " + std::to_string(i) + "\n\n";
    small_chunks += fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    small_body += event;
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written apart, 5 ms between them
    std::string body;
    bool close_with_last = false;  // the close comes in one segment with the last piece
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"sized, larger than a read",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
       big},
      {"many chunks in one write", {chunked_head + small_chunks + "0\r\n\r\n"}, small_body},
      {"chunk headers split across writes",
       {chunked_head + "9\r", "\ndata: 1\n\n\r\n", "1", "0\r\ndata: 12345678\n\n\r", "\n0\r\n", "\r\n"},
       "data: 1\n\ndata: 12345678\n\n"},
      {"one chunk larger than a read",
       {chunked_head + fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n"},
       big},
      {"runs to the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + small_body}, small_body},
      {"runs to the close, which comes with its last bytes",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: 1\n\n", "data: 2\n\n"},
       "data: 1\n\ndata: 2\n\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](const ReceivedRequest&, FakeConnection& conn) {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (c.close_with_last && i + 1 == c.pieces.size()) return conn.close_with(c.pieces[i]);
        if (!conn.write(c.pieces[i]) || !conn.sleep(5ms)) return;
      }
      conn.close();
    });
    auto client = make_client();
    auto task = [&]() -> asio::awaitable<void> {
      auto transfer = client->start(post(server.url()));
      auto all = co_await transfer->read_all();
      VARNHOLD_CO_ASSERT(all.has_value());
      EXPECT_EQ(all->size(), c.body.size());
      EXPECT_TRUE(*all == c.body);
    };
    run(task());
  }
}

// Answers that end badly fail the same way over both engines: the code callers classify by,
// and whether the failure came while reading the body.
TEST_P(ClientTest, BrokenAnswersFailWithLibcurlsCodes) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> answer;
    int code;
    const char* message;
    bool body;
  };
  const std::vector<Case> cases = {
      {"closed without answering", [](FakeConnection& conn) { conn.close(); }, 52, "Empty reply from server",
       false},
      {"reset without answering", [](FakeConnection& conn) { conn.reset(); }, 56, "Recv failure: ", false},
      {"body cut short",
       [](FakeConnection& conn) {
         conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         conn.close();
       },
       18, "transfer closed with 7 bytes remaining to read", true},
      {"chunked body cut short",
       [](FakeConnection& conn) {
         conn.start_chunked(200);
         conn.write_chunk("abc");
         conn.close();
       },
       18, "transfer closed with outstanding read data remaining", true},
      {"chunked body cut short, the close coming with its last bytes",
       [](FakeConnection& conn) {
         conn.start_chunked(200);
         conn.write_chunk("abc");
         conn.sleep(50ms);  // read by then: the next read waits for readiness
         conn.close_with("3\r\ndef\r\n");
       },
       18, "transfer closed with outstanding read data remaining", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](const ReceivedRequest&, FakeConnection& conn) { c.answer(conn); });
    auto client = make_client();
    auto task = [&]() -> asio::awaitable<void> {
      auto transfer = client->start(post(server.url()));
      auto all = co_await transfer->read_all();
      VARNHOLD_CO_ASSERT(!all.has_value());
      EXPECT_EQ(all.error().code, c.code) << all.error().debug();
      EXPECT_THAT(all.error().message, ::testing::StartsWith(c.message));
      EXPECT_EQ(all.error().body, c.body);
      EXPECT_FALSE(all.error().connect);
    };
    run(task());
  }
}

// A pooled connection its server closed while idle is noticed on reuse; the request goes
// out again on a new connection and the caller sees only the answer.
TEST_P(ClientTest, RequestOnAConnectionClosedWhileIdleIsSentAgain) {
  FakeServer server([](const ReceivedRequest& request, FakeConnection& conn) {
    conn.respond(200, request.body);
    conn.close();
  });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    for (std::string body : {"one", "two", "three"}) {
      auto transfer = client->start(post(server.url(), body));
      auto all = co_await transfer->read_all();
      EXPECT_EQ(all.value_or("error: " + (all ? "" : all.error().debug())), body);
      co_await pause_for(20ms);  // the close has arrived
    }
  };
  run(task());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.connections_accepted(), 3u);
}

// Pooled connections close once idle for the idle time, counted from their last use, even
// when no further transfer comes to notice it.
TEST_P(ClientTest, PooledConnectionsCloseAfterTheirIdleTime) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    conn.sleep(100ms);  // two transfers at once need two connections
    conn.respond(200, "ok");
  });
  Options options = shared_options(30s);
  options.idle_timeout = 1s;
  auto client = make_client(options);
  auto transfers = [&](int count) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Transfer>> running;
    for (int i = 0; i < count; ++i) running.push_back(client->start(post(server.url())));
    for (auto& transfer : running) EXPECT_EQ((co_await transfer->read_all()).value_or("error"), "ok");
  };
  run(transfers(2));
  EXPECT_EQ(server.connections_accepted(), 2u);
  run_until([] { return false; }, 600ms);
  run(transfers(1));  // within the idle time: a pooled connection is reused, and none closed
  const auto last_use = std::chrono::steady_clock::now();
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.connections_closed_by_peer(), 0u);
  EXPECT_TRUE(run_until([&] { return server.connections_closed_by_peer() == 2; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_use, 900ms);
}

// A body read with a limit ends where it passes the limit, whatever the server declared, and
// the transfer (so its connection) ends at once.
TEST_P(ClientTest, BodyReadWithALimitEndsAtTheLimit) {
  constexpr std::size_t kLimit = 256 * 1024;
  const std::string piece(16 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> answer;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"endless chunked body",
       [&](FakeConnection& conn) {
         conn.start_chunked(200);
         while (conn.write_chunk(piece)) {
         }
       },
       false},
      {"declared length of 10 GB",
       [&](FakeConnection& conn) {
         conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n");
         while (conn.write(piece)) {
         }
       },
       false},
      {"body of exactly the limit",
       [&](FakeConnection& conn) { conn.respond(200, std::string(kLimit, 'e')); }, true},
  };
  // The request body names the case.
  FakeServer server([&](const ReceivedRequest& request, FakeConnection& conn) {
    cases.at(std::stoul(request.body)).answer(conn);
  });
  auto client = make_client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto task = [&]() -> asio::awaitable<void> {
      auto transfer = client->start(post(server.url(), std::to_string(i)));
      auto all = co_await transfer->read_all(kLimit);
      if (c.fits) {
        EXPECT_EQ(all.value_or("error").size(), kLimit);
        co_return;
      }
      VARNHOLD_CO_ASSERT(!all.has_value());
      EXPECT_TRUE(all.error().too_large);
      EXPECT_TRUE(all.error().body);
      EXPECT_EQ(all.error().code, 63);
      EXPECT_EQ(all.error().message, "Response body larger than the limit of 262144 bytes");
      EXPECT_LE(transfer->queued_peak(), kQueueLimit + piece.size());
    };
    run(task());
    if (!c.fits) {
      EXPECT_TRUE(run_until([&] { return server.connections_closed_by_peer() == i + 1; }, 5s));
    }
  }
  EXPECT_LT(server.bytes_sent(), 64u * 1024 * 1024) << "a transfer went on past its limit";
}

// On the thread of a one-thread engine a body that has ended is handed over at once, as read_all
// gives it (a limit included), and so is each chunk that is there; before that nothing is handed
// over and nothing is taken.
TEST_P(ClientTest, WhatIsThereIsTakenWithoutAWait) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) {
    conn.start_chunked(200);
    conn.write_chunk("first ");
    conn.sleep(300ms);
    conn.write_chunk("second");
    conn.end_chunked();
  });
  Options options = shared_options(30s);
  options.libcurl_only = GetParam();
  const asio::any_io_executor executor = io_.get_executor();
  auto client = Client::create(std::span(&executor, 1), options).value();
  auto task = [&]() -> asio::awaitable<void> {
    for (const std::size_t limit : {std::size_t{100}, std::size_t{5}}) {
      auto transfer = client->start(post(server.url()));
      VARNHOLD_CO_ASSERT((co_await transfer->wait_headers()).has_value());
      EXPECT_FALSE(transfer->finished_body(limit).has_value());
      co_await pause_for(600ms);
      auto body = transfer->finished_body(limit);
      VARNHOLD_CO_ASSERT(body.has_value());
      if (limit == 100) {
        EXPECT_EQ(body->value_or("error"), "first second");
      } else {
        VARNHOLD_CO_ASSERT(!body->has_value());
        EXPECT_TRUE(body->error().too_large);
      }
    }
    // Chunk by chunk: what is there, then nothing until the rest came, then the end.
    auto transfer = client->start(post(server.url()));
    VARNHOLD_CO_ASSERT((co_await transfer->wait_headers()).has_value());
    co_await pause_for(100ms);
    EXPECT_EQ(transfer->ready_chunk().value_or(std::nullopt).value_or("none"), "first ");
    EXPECT_FALSE(transfer->ready_chunk().has_value());
    co_await pause_for(500ms);
    EXPECT_EQ(transfer->ready_chunk().value_or(std::nullopt).value_or("none"), "second");
    auto end = transfer->ready_chunk();
    VARNHOLD_CO_ASSERT(end.has_value() && end->has_value());
    EXPECT_FALSE(end->value().has_value());
  };
  run(task());
}

TEST_P(ClientTest, TraceNamesTheOutgoingHeadersAndNoValue) {
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) { conn.respond(200, "ok"); });
  std::vector<std::string> lines;
  log::set_level(log::Level::Trace);
  log::set_test_sink(
      [&](log::Level, std::string_view, std::string_view message) { lines.emplace_back(message); });
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<void> {
    auto transfer = client->start(Request{
        server.url(), {{"content-type", "application/json"}, {"authorization", "Bearer sk-hidden"}}, "{}"});
    EXPECT_EQ((co_await transfer->read_all()).value_or("error"), "ok");
  };
  run(task());
  log::set_test_sink(nullptr);
  log::set_level(log::Level::Off);
  EXPECT_THAT(lines, ::testing::Contains("Outgoing headers: content-type, authorization"));
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-hidden"), std::string::npos) << line;
}

// A body of `pieces` pieces of 256 KiB and no declared length, ended by `failure` when set.
// The second piece waits until the upstream has the first: a transfer that held the body
// before sending fails the test by time-out.
class PiecedBody final : public BodyStream {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;
  PiecedBody(const varnhold::testing::CountingUpstream& upstream, int pieces, std::optional<Error> failure)
      : upstream_(upstream), pieces_(pieces), failure_(std::move(failure)) {}

  asio::awaitable<std::expected<std::string, Error>> next() override {
    if (sent_ == 1) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && upstream_.received < kPiece; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      seen_before_second = upstream_.received;
    }
    if (sent_ == pieces_) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::string();
    }
    ++sent_;
    co_return std::string(kPiece, 'p');
  }
  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  std::size_t seen_before_second = 0;

 private:
  const varnhold::testing::CountingUpstream& upstream_;
  int pieces_;
  std::optional<Error> failure_;
  int sent_ = 0;
};

TEST_P(ClientTest, StreamedBodyGoesOutAsItIsPulledAndItsFailureCutsItShort) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing body" : "whole body");
    varnhold::testing::CountingUpstream upstream;
    std::optional<Error> failure;
    if (fails) {
      failure.emplace();
      failure->message = "Request body is larger than the limit";
      failure->too_large = true;
    }
    auto body = std::make_shared<PiecedBody>(upstream, 8, failure);
    auto client = make_client();
    auto task = [&]() -> asio::awaitable<void> {
      Request request{upstream.url() + "/files", {{"content-type", "application/octet-stream"}}, ""};
      request.body_stream = body;
      auto transfer = client->start(std::move(request));
      auto head = co_await transfer->wait_headers();
      if (fails) {
        VARNHOLD_CO_ASSERT(!head);
        EXPECT_TRUE(head.error().too_large);
        EXPECT_EQ(head.error().message, "Request body is larger than the limit");
      } else {
        VARNHOLD_CO_ASSERT(head.has_value());
        EXPECT_EQ((co_await transfer->read_all()).value_or("error"), "ok");
      }
    };
    run(task());
    EXPECT_GE(body->seen_before_second, PiecedBody::kPiece);
    EXPECT_EQ(upstream.ended.load(), !fails);
    if (fails) EXPECT_TRUE(run_until([&] { return upstream.aborted.load(); }, 5s));
    EXPECT_GE(upstream.received.load(), 8 * PiecedBody::kPiece);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientTest, ::testing::Bool(), testing::engine_name);

}  // namespace
}  // namespace varnhold::upstream

namespace varnhold::upstream {
namespace {

// A client over two io_contexts (one thread each, as the server runs it): transfers started
// on one of those threads stay in that thread's pool, others are spread over both.
TEST(ClientPerThread, TransfersStayInThePoolOfTheThreadThatStartedThem) {
  FakeServer server(
      [](const ReceivedRequest& request, FakeConnection& conn) { conn.respond(200, request.body); });
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(contexts.back()->get_executor());
  }
  auto client = Client::create(executors, shared_options(30s)).value();
  auto sequence = [&](std::string tag) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 4; ++i) {
      auto transfer = client->start(post(server.url(), tag));
      auto all = co_await transfer->read_all();
      if (all && *all == tag) ++ok;
    }
    co_return ok;
  };
  // A loop with idle pooled connections has their close pending: each runs until its task is done.
  auto run_until_ready = [](asio::io_context& context, auto& future) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      context.run_one_for(10ms);
  };
  auto first = asio::co_spawn(*contexts[0], sequence("a"), asio::use_future);
  std::thread loop([&] { run_until_ready(*contexts[0], first); });
  loop.join();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), 4);
  EXPECT_EQ(server.connections_accepted(), 1u);  // one pool: its connection was reused

  // Started on neither thread: spread round-robin, each pool opening its own connection.
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < 2; ++i) transfers.push_back(client->start(post(server.url(), "c")));
  auto drain = [&](Transfer& transfer) -> asio::awaitable<bool> {
    auto all = co_await transfer.read_all();
    co_return all&&* all == "c";
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 2; ++i) {
    contexts[i]->restart();
    done.push_back(asio::co_spawn(*contexts[i], drain(*transfers[i]), asio::use_future));
  }
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) loops.emplace_back([&, i] { run_until_ready(*contexts[i], done[i]); });
  for (auto& thread : loops) thread.join();
  for (auto& result : done) {
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
  transfers.clear();
  client.reset();
}

}  // namespace
}  // namespace varnhold::upstream
