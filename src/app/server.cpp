/*
 * Turns the configuration into a listening address, time-out limits, a pipeline and the request
 * state, then runs accept loops on the worker contexts. create() hands back a Server only when
 * each of these exists; opening the port is left to run(). run() opens one listening socket,
 * spreads duplicates of its descriptor over the other workers, queues an accept loop on each and
 * only then starts the threads. The loops share one completion handler, which keeps the first
 * error and stops the workers, so that run() can return it.
 */
#include "app/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/log.hpp"
#include "proxy/routes.hpp"
#include "app/pipeline.hpp"
#include "proxy/state.hpp"
#include "http/listener.hpp"
#include "app/worker_contexts.hpp"

namespace varnhold::app {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An IPv6
  // address without brackets fails later: "::1" leaves the host ":", which is no IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits give at most 99999, so from_chars cannot overflow and its result needs no check;
  // the range test below then refuses 65536 and up. Port 0 passes.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v6, static_cast<unsigned short>(port));
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(v4, static_cast<unsigned short>(port));
}

std::string display(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The transport's settings from the `server` section.
http::Limits transport_limits(const config::ServerConfig& server) {
  const auto seconds = [](std::uint64_t secs) {
    // Beyond any use: no time-out, like 0 (and no overflow in the conversion).
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    // 30 becomes 30000 ms; 315360000 (ten years of 365 days) and more become 0.
    return secs >= kLongest ? std::chrono::milliseconds(0) : std::chrono::milliseconds(secs * 1000);
  };
  http::Limits limits;
  limits.header_timeout = seconds(server.header_timeout_secs);
  limits.idle_timeout = seconds(server.idle_timeout_secs);
  limits.body_timeout = seconds(server.body_timeout_secs);
  return limits;
}

// One acceptor per worker, each on a duplicate of the listening descriptor in its worker's
// own event loop: a worker takes the connections it serves itself, so a burst of opens is
// accepted by whichever worker is free, not only by one that may be busy relaying, and no
// new connection crosses threads. Empty when a descriptor could not be duplicated.
std::vector<tcp::acceptor> acceptor_per_worker(tcp::acceptor& listening,
                                               const std::vector<asio::any_io_executor>& workers) {
  std::vector<tcp::acceptor> acceptors;
  // Starts at 1 because the listening acceptor itself serves worker 0: four workers give three
  // acceptors here. A single worker gives an empty result too, which run() handles in the same way
  // as a failed duplicate.
  for (std::size_t i = 1; i < workers.size(); ++i) {
    const int fd = ::dup(listening.native_handle());
    if (fd < 0) return {};
    tcp::acceptor& acceptor = acceptors.emplace_back(workers[i]);
    boost::system::error_code ec;
    acceptor.assign(listening.local_endpoint(ec).protocol(), fd, ec);
    // The acceptor owns the descriptor only once assign succeeds, so until then it must be closed
    // by hand. Those assigned earlier are closed when the vector is destroyed.
    if (ec) {
      ::close(fd);
      return {};
    }
  }
  return acceptors;
}

unsigned worker_threads() {
  // The standard lets this return 0 when the number is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

// The state is declared after the workers, so it is destroyed before them.
struct Server::Impl {
  WorkerContexts workers{worker_threads()};
  tcp::endpoint addr;
  http::Limits limits;
  std::optional<Pipeline> pipeline;  // built once for the process
  std::optional<proxy::State> state;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because deleting the unique_ptr's target needs the
// complete Impl.
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, Error> Server::create(config::Config config) {
  auto impl = std::make_unique<Impl>();
  auto addr = parse_socket_address(config.server.bind);
  if (!addr)
    return std::unexpected(Error::config(
        config::ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  impl->addr = *addr;
  impl->limits = transport_limits(config.server);

  // Passes a copy of config, which is still needed whole for the state below.
  auto pipeline = Pipeline::create(config, impl->workers.front().get_executor());
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  impl->pipeline.emplace(std::move(*pipeline));
  auto state = proxy::State::create(std::move(config), impl->workers.executors());
  if (!state) return std::unexpected(std::move(state.error()));
  impl->state.emplace(std::move(*state));
  return Server(std::move(impl));
}

void Server::flush_ledger() const {
  // impl_ and state are used unchecked: create() returns a Server only with both set, but one that
  // has been moved from has no impl_ and must not be asked.
  if (const auto& ledger = impl_->state->observers->ledger) ledger->flush();
}

Error Server::run() {
  auto routes = std::make_shared<proxy::Routes>(*impl_->state);
  log::info(log::kServer, "Starting VARNHOLD proxy server on {}", display(impl_->addr));

  auto& workers = impl_->workers;
  tcp::acceptor acceptor(workers.front());
  boost::system::error_code ec;
  acceptor.open(impl_->addr.protocol(), ec);
  // Must come before bind to affect it. Each step runs only if those before it succeeded, so ec
  // keeps the first failure.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(impl_->addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(os_error(std::error_code(ec.value(), std::system_category())));

  boost::system::error_code serve_error;
  std::mutex serve_ended;  // acceptors on several threads may end at once
  // Called when an accept loop ends. The first error is kept, and an exception without an error
  // code counts as a fault. Stopping the workers is what lets join() below return, so one ended
  // loop ends them all.
  auto on_end = [&](std::exception_ptr ep, boost::system::error_code result) {
    std::lock_guard lock(serve_ended);
    if (!serve_error) serve_error = result;
    if (ep && !serve_error) serve_error = asio::error::fault;
    workers.stop();
  };
  const auto& executors = workers.executors();
  std::vector<tcp::acceptor> more = acceptor_per_worker(acceptor, executors);
  if (more.empty()) {
    // The only accept loop gets the executors of all workers; in the other branch each loop gets
    // just its own.
    asio::co_spawn(workers.front(), http::serve(acceptor, routes, impl_->limits, executors), on_end);
  } else {
    asio::co_spawn(executors[0], http::serve(acceptor, routes, impl_->limits, {executors[0]}), on_end);
    for (std::size_t i = 0; i < more.size(); ++i) {
      // more[i] was made on executors[i + 1], so its loop must run there: more[0] belongs to
      // worker 1.
      asio::co_spawn(executors[i + 1], http::serve(more[i], routes, impl_->limits, {executors[i + 1]}), on_end);
    }
  }
  // The loops spawned above have only been queued; they begin to run here.
  workers.start();
  workers.join();

  // Read without the mutex, as the joined threads can no longer write it.
  const std::string text = "Server error: " + serve_error.message();
  return Error::io(CarriedError{text, "Custom { message: " + config::quoted(text) + " }", {}});
}

}  // namespace varnhold::app
