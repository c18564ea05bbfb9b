// A silent stream gets pings while its source is slow, and loses nothing of it.

#include "proxy/ping_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace varnhold::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives each chunk after its delay, then the end.
class SlowSource final : public http::BodySource {
 public:
  explicit SlowSource(std::deque<std::pair<std::chrono::milliseconds, std::string>> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<http::BodyEvent> next() override {
    if (chunks_.empty()) co_return http::BodyEvent::end();
    // The pair is moved into locals before pop_front and popped before the wait, so the text
    // outlives its queue entry and a later call starts at the next chunk.
    auto [delay, data] = std::move(chunks_.front());
    chunks_.pop_front();
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::BodyEvent::chunk(std::move(data));
  }

 private:
  std::deque<std::pair<std::chrono::milliseconds, std::string>> chunks_;
};

// Runs the body on its own io_context and records what arrives, with the end or an error written
// as a marker. The pull limit bounds the loop if the body keeps giving data.
std::vector<std::string> drain(std::unique_ptr<http::BodySource> body, std::size_t pulls = 100) {
  asio::io_context io;
  std::vector<std::string> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < pulls; ++i) {
          auto event = co_await body->next();
          if (event.kind != http::BodyEvent::Kind::Data) {
            events.push_back(event.kind == http::BodyEvent::Kind::End ? "<end>" : "<error>");
            co_return;
          }
          events.push_back(std::move(event.data));
        }
        body.reset();  // dropped between pulls, with a source pull under way
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler carries a coroutine failure out of run_for and
        // into the test.
        if (e) std::rethrow_exception(e);
      });
  // Returns as soon as no work is left; the 5 s only caps a hang.
  io.run_for(5s);
  return events;
}

TEST(PingBody, PingsOnlyWhileTheSourceIsSilentAndKeepsEveryChunk) {
  auto events = drain(with_pings(std::make_unique<SlowSource>(std::deque<std::pair<std::chrono::milliseconds, std::string>>{
                                     {0ms, "a"}, {350ms, "b"}, {0ms, "c"}}),
                                 "ping", 100ms));
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "a");
  const std::vector<std::string> tail(events.end() - 3, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"b", "c", "<end>"}));
  // Three chunks and the end marker are 4 events; the rest are pings. The 350 ms gap has room for
  // them at about 100, 200 and 300 ms, and 2 are accepted in case a timer runs late.
  const std::size_t pings = events.size() - 4;
  EXPECT_GE(pings, 2u);
  EXPECT_LE(pings, 3u);
  for (std::size_t i = 1; i <= pings; ++i) EXPECT_EQ(events[i], "ping");
}

TEST(PingBody, MayBeDroppedWhileTheSourceIsStillPulling) {
  auto events = drain(with_pings(std::make_unique<SlowSource>(std::deque<std::pair<std::chrono::milliseconds, std::string>>{
                                     {300ms, "late"}}),
                                 "ping", 50ms),
                      2);
  // Pings come at about 50 and 100 ms, then the body is destroyed while the source still waits for
  // its 300 ms. The io_context keeps running afterwards, so whatever that pull left behind gets
  // its turn.
  EXPECT_EQ(events, (std::vector<std::string>{"ping", "ping"}));
}

}  // namespace
}  // namespace varnhold::proxy
