#pragma once
// Socket reads that tell the reactor when they emptied the socket.
//
// Asio's epoll reactor starts every read with a speculative recv() and waits for readiness only
// when that fails; a wait for readability instead re-arms the descriptor with epoll_ctl(). For a
// socket read once per arriving message (a relayed event, a client's next request), either way
// costs a system call that finds nothing. The reactor skips the attempt after a read it was
// told "exhausted" the socket, until the socket's next readiness event; Asio 1.26 says so only
// for a read of zero bytes. The reads here also say so after a short read, which on a stream
// socket means the receive queue was empty. Data arriving after that raises a new
// edge-triggered event, which re-enables the attempt, so no wake-up is lost; the one event
// that raises nothing new is a peer's close that came together with the last bytes read, which
// the owner of such a socket learns from a CloseWatch.
//
// The reactor's receive operation is specialised for the two buffer types below only; other
// reads are unchanged. The specialisations follow the operation's layout in Asio 1.26 (Boost
// 1.81), the version this is built against; with any other version the reads are Asio's own.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#ifndef VARNHOLD_DRAINING_READS
#define VARNHOLD_DRAINING_READS (BOOST_ASIO_VERSION == 102600)
#endif

namespace varnhold::base {

// One buffer, as a buffer sequence of its own type: read into it with async_read_some.
struct DrainingBuffer {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  boost::asio::mutable_buffer buffer;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }
  // For the reactor's operation: where it reads, and what it does with the bytes (they stay).
  boost::asio::mutable_buffer read_space() const { return buffer; }
  void took(std::string_view) const {}
};

// Takes the bytes of an async_read_into(), inside the reactor's read. They are in a scratch
// buffer of the thread's, which the thread's next read overwrites: copy them, and do not throw.
class ReadSink {
 public:
  virtual void take(std::string_view bytes) noexcept = 0;

 protected:
  ~ReadSink() = default;
};

inline constexpr std::size_t kScratchReadSize = 16 * 1024;

namespace detail {
inline std::array<char, kScratchReadSize>& read_scratch() {
  thread_local std::array<char, kScratchReadSize> scratch;
  return scratch;
}

// The buffer sequence of an async_read_into(): the sink travels with the operation; the
// buffer only satisfies the type's requirements (the read goes to the running thread's scratch).
struct ScratchRead {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  ReadSink* sink;
  boost::asio::mutable_buffer buffer;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }
  // For the reactor's operation: the scratch of the thread doing the read, whose bytes are
  // handed on before anything else runs there.
  boost::asio::mutable_buffer read_space() const { return boost::asio::buffer(read_scratch()); }
  void took(std::string_view bytes) const { sink->take(bytes); }
};
}  // namespace detail

// Reads what `socket` has, at most kScratchReadSize bytes, without a buffer of the caller's:
// the bytes go to `sink` as they are read, and the completion, (error_code, std::size_t), gets
// their count. An idle connection with a read pending thus holds no read buffer.
template <class Token>
auto async_read_into(boost::asio::ip::tcp::socket& socket, ReadSink& sink, Token&& token) {
#if VARNHOLD_DRAINING_READS
  return socket.async_read_some(detail::ScratchRead{&sink, boost::asio::buffer(detail::read_scratch())},
                                std::forward<Token>(token));
#else
  // Wait for readability, then read into the scratch.
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, &sink, waited = false](auto& self, boost::system::error_code ec = {}) mutable {
        if (waited) {
          if (ec) return self.complete(ec, 0);
          auto& scratch = detail::read_scratch();
          const std::size_t n = socket.read_some(boost::asio::buffer(scratch), ec);
          if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            if (n > 0) sink.take(std::string_view(scratch.data(), n));
            return self.complete(ec, n);
          }
        }
        waited = true;
        socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
      },
      token, socket);
#endif
}

}  // namespace varnhold::base

#if VARNHOLD_DRAINING_READS
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// The receive operation of both buffer types: read into the type's space, hand the bytes on,
// and tell whether the socket was emptied.
template <class Buffers>
class varnhold_draining_recv_op : public reactor_op {
 public:
  varnhold_draining_recv_op(const boost::system::error_code& success_ec, socket_type socket,
                            socket_ops::state_type state, const Buffers& buffers,
                            socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &varnhold_draining_recv_op::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<varnhold_draining_recv_op*>(base);
    const mutable_buffer space = o->buffers_.read_space();
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, space.data(), space.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    if (o->bytes_transferred_ > 0) {
      o->buffers_.took(std::string_view(static_cast<const char*>(space.data()), o->bytes_transferred_));
    }
    // Zero bytes (the end, as Asio itself treats it) or a short read: the socket is empty.
    if (stream && (o->bytes_transferred_ == 0 || (!o->ec_ && o->bytes_transferred_ < space.size())))
      return done_and_exhausted;
    return done;
  }

 protected:
  socket_type socket_;
  socket_ops::state_type state_;
  Buffers buffers_;
  socket_base::message_flags flags_;
};

template <>
class reactive_socket_recv_op_base<varnhold::base::DrainingBuffer>
    : public varnhold_draining_recv_op<varnhold::base::DrainingBuffer> {
 public:
  using varnhold_draining_recv_op::varnhold_draining_recv_op;
};

template <>
class reactive_socket_recv_op_base<varnhold::base::detail::ScratchRead>
    : public varnhold_draining_recv_op<varnhold::base::detail::ScratchRead> {
 public:
  using varnhold_draining_recv_op::varnhold_draining_recv_op;
};

}  // namespace boost::asio::detail
#endif
