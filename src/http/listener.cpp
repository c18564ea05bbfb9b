#include "http/listener.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/close_watch.hpp"
#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/log_throttle.hpp"
#include "log/exception_handler.hpp"
#include "log/log.hpp"

namespace varnhold::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kPreface{NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN};
constexpr std::size_t kFirstRead = 4096;
// A failing accept (out of descriptors) repeats every back-off; its line at most this often.
constexpr auto kAcceptLogInterval = std::chrono::seconds(10);
// Connections taken from the backlog at once after an accept completes. Each asynchronous
// accept waits for its turn behind every handler queued on the acceptor's thread, so one
// connection per turn falls behind a burst of opens while that thread relays streams; a
// much larger batch (64) starts so many connections in one turn that the answers of the
// ones already open wait instead.
constexpr std::size_t kAcceptBatch = 16;

// Failures of one accept that leave the listening socket usable.
bool is_per_connection(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  switch (ec.value()) {
    case errc::connection_aborted:
    case errc::connection_reset:
    case errc::too_many_files_open:
    case errc::too_many_files_open_in_system:
    case errc::no_buffer_space:
    case errc::not_enough_memory:
    case errc::protocol_error:
    case errc::permission_denied:
    case errc::operation_not_permitted:
    case errc::interrupted:
    case errc::resource_unavailable_try_again:
    case errc::network_down:
    case errc::network_unreachable:
    case errc::host_unreachable:
    case errc::no_protocol_option:
    case errc::operation_not_supported:
    case errc::timed_out:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Running out of descriptors or memory: accepting again at once would spin.
bool needs_back_off(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Reads until the bytes either are or cannot become the HTTP/2 client preface: the bytes read,
// or nullopt when the client left or the header time-out passed first. A coroutine of its own,
// so that its locals are gone once the session starts. The time-out closes the socket, which
// ends the read; the timer's handler holds only a shared flag, since it may run after this
// coroutine has returned (when both happen at once).
asio::awaitable<std::optional<std::string>> read_first_bytes(tcp::socket& socket,
                                                             detail::Deadline::Clock::time_point deadline) {
  std::string first(kFirstRead, '\0');
  std::size_t have = 0;
  auto reading = std::make_shared<bool>(true);
  asio::steady_timer timer(socket.get_executor());
  if (deadline != detail::Deadline::kNever) {
    timer.expires_at(deadline);
    timer.async_wait([&socket, reading](const boost::system::error_code& ec) {
      if (ec || !*reading) return;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
  std::optional<std::string> result;
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(
        asio::buffer(first.data() + have, first.size() - have), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;  // gone before sending a request, or no request within the time-out
    have += n;
    const std::size_t compared = std::min(have, kPreface.size());
    if (std::string_view(first.data(), compared) != kPreface.substr(0, compared) || have >= kPreface.size()) {
      first.resize(have);
      result = std::move(first);
      break;
    }
  }
  *reading = false;
  timer.cancel();
  co_return result;
}

// Reads the first bytes within the header time-out, then hands the connection to the matching
// session.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<Service> service, Limits limits,
                                     std::shared_ptr<base::CloseWatch> watch) {
  const auto accepted = detail::Deadline::Clock::now();
  service->connections_changed(1);
  struct Ended {
    std::shared_ptr<Service> service;
    ~Ended() { service->connections_changed(-1); }
  } ended{service};
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto first = co_await read_first_bytes(socket, detail::Deadline::after(limits.header_timeout, accepted));
  if (!first) co_return;
  if (first->starts_with(kPreface)) {
    co_await detail::serve_http2(std::move(socket), std::move(*first), std::move(service), limits, accepted,
                                 std::move(watch));
  } else {
    co_await detail::serve_http1(std::move(socket), std::move(*first), std::move(service), limits, accepted,
                                 std::move(watch));
  }
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<Service> service,
                                                 Limits limits, std::vector<asio::any_io_executor> workers) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer back_off(executor);
  detail::LogThrottle accept_log(kAcceptLogInterval);
  // A worker runs on one thread and so serialises its connections by itself; the acceptor's
  // executor may run on several, so each connection then gets a strand.
  const bool own_strands = workers.empty();
  if (own_strands) workers.push_back(acceptor.get_executor());
  // Each worker's connections learn of their clients' closes from the worker's watch
  // (see base/close_watch.hpp). A watch runs on one thread: connections on strands go without.
  // Held weakly: each lives as long as its worker's context, which may go before this frame.
  std::vector<std::weak_ptr<base::CloseWatch>> watches;
  if (!own_strands) {
    for (const auto& worker : workers) watches.push_back(base::CloseWatch::of(worker));
  }
  std::size_t next = 0;
  struct Turn {
    asio::any_io_executor executor;
    std::shared_ptr<base::CloseWatch> watch;
  };
  auto next_executor = [&] {
    Turn turn{own_strands ? asio::any_io_executor(asio::make_strand(workers[next])) : workers[next],
              own_strands ? nullptr : watches[next].lock()};
    next = (next + 1) % workers.size();
    return turn;
  };
  // Lets the synchronous accepts below return at once when the backlog is empty.
  boost::system::error_code blocking_ec;
  acceptor.non_blocking(true, blocking_ec);
  for (;;) {
    Turn turn = next_executor();
    auto [ec, socket] = co_await acceptor.async_accept(turn.executor, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_per_connection(ec)) co_return ec;
      const bool back_off_now = needs_back_off(ec);
      const auto level = back_off_now ? log::Level::Warn : log::Level::Debug;
      if (log::enabled(level)) {
        if (auto held = accept_log.admit(detail::LogThrottle::Clock::now())) {
          if (*held == 0) {
            log::log(level, log::kServer, "Failed to accept a connection: {}", ec.message());
          } else {
            log::log(level, log::kServer, "Failed to accept a connection: {} ({} more since the last line)",
                     ec.message(), *held);
          }
        }
      }
      if (back_off_now) {
        back_off.expires_after(std::chrono::milliseconds(100));
        co_await back_off.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    asio::co_spawn(turn.executor, run_connection(std::move(socket), service, limits, std::move(turn.watch)),
                   log::log_exception(log::kServer, "Connection"));
    // Whatever else is waiting in the backlog, up to a batch; an error here (the backlog
    // is empty, or the next accept fails) is left to the asynchronous accept to see again.
    for (std::size_t taken = 1; !blocking_ec && taken < kAcceptBatch; ++taken) {
      boost::system::error_code more_ec;
      Turn more_turn = next_executor();
      tcp::socket more = acceptor.accept(more_turn.executor, more_ec);
      if (more_ec) {
        next = (next + workers.size() - 1) % workers.size();  // that turn was not taken
        break;
      }
      asio::co_spawn(more_turn.executor,
                     run_connection(std::move(more), service, limits, std::move(more_turn.watch)),
                     log::log_exception(log::kServer, "Connection"));
    }
  }
}

AbuseCounters& abuse_counters() {
  static AbuseCounters counters;
  return counters;
}

}  // namespace varnhold::http
