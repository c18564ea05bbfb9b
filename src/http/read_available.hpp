#pragma once
// Reading without a buffer per connection: wait until the socket is readable, then read
// what is there into a per-thread scratch buffer. An idle or streaming connection (the
// client sends nothing while its answer streams) thus holds no read buffer of its own.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

namespace varnhold::http::detail {

// The bytes are valid until the caller's next suspension: copy or consume them first.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::string_view>> read_available(
    boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  thread_local std::array<char, 16 * 1024> scratch;
  if (!socket.non_blocking()) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  for (;;) {
    auto [wait_error] =
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return std::pair{wait_error, std::string_view()};
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return std::pair{ec, std::string_view(scratch.data(), n)};
  }
}

}  // namespace varnhold::http::detail
