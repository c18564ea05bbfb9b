#pragma once
// Sending without a trip through the event loop: what a non-blocking socket takes at once.
// Most writes (a request, an answer, a streamed event) go out whole this way, so the caller
// waits for room (send_rest) only when the socket is full.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace varnhold::base {

// Bytes of `buffers` sent now. A full socket is no error: nothing was sent; nor is a socket in
// blocking mode, which is not written to here.
template <class Socket, class Buffers>
std::size_t send_now(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  if (!socket.non_blocking()) return 0;
  const std::size_t sent = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return sent;
}

// Sends `buffers` from byte `sent` on, once the socket has room: the rest after send_now.
template <class Socket, class Buffers>
boost::asio::awaitable<boost::system::error_code> send_rest(Socket& socket, const Buffers& buffers,
                                                            std::size_t sent) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [ec, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace varnhold::base
