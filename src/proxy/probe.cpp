#include "proxy/probe.hpp"

#include "base/url.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

namespace varnhold::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// Connects once; returns the error text, or nullopt when the connection was made.
asio::awaitable<std::optional<std::string>> attempt(std::string address) {
  auto parts = split_address(address);
  if (!parts) co_return "invalid socket address";
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(parts->host, parts->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  if (results.empty()) co_return "could not resolve to any address";
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  socket.close(ec);
  co_return std::nullopt;
}

asio::awaitable<void> run_probe(std::string address, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (attempt(address) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    log::error(log::kServer, "TCP probe {} → timed out ({:g}s)", address, static_cast<double>(limit.count()) / 1000.0);
  } else if (auto& failure = std::get<0>(outcome)) {
    log::error(log::kServer, "TCP probe {} → unreachable: {}", address, *failure);
  } else {
    log::info(log::kServer, "TCP probe {} → reachable", address);
  }
}

}  // namespace

std::string probe_address(std::string_view url) {
  const auto parts = base::split_url(url);
  if (!parts) return std::string(url) + ":443";
  return parts->host + ":" + (parts->port.empty() ? std::string("443") : parts->port);
}

void probe_upstream(const asio::any_io_executor& executor, std::string address, std::chrono::milliseconds limit) {
  asio::co_spawn(executor, run_probe(std::move(address), limit), asio::detached);
}

}  // namespace varnhold::proxy
