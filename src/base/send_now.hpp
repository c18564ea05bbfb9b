#pragma once
// Sending without a trip through the event loop: what a non-blocking socket takes at once.
// Most writes (a request, an answer, a streamed event) go out whole this way, so the caller
// waits for room (an asynchronous write of the rest) only when the socket is full.

#include <boost/asio/error.hpp>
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

}  // namespace varnhold::base
