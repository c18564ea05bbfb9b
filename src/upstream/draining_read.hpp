#pragma once
// A socket read that tells the reactor when it emptied the socket.
//
// Asio's epoll reactor starts every read with a speculative recv() and only waits for
// readiness when that fails. For a relayed event stream, where each read takes the one event
// that woke it, the speculative recv() of the next read always fails with EAGAIN: one wasted
// system call per event. The reactor skips that attempt after a read it was told "exhausted"
// the socket, until the socket's next readiness event; Asio 1.26 says so only for a read of
// zero bytes. A read through `DrainingBuffer` also says so when it returned fewer bytes than
// it had room for, which on a stream socket means the receive queue was empty. Data arriving
// after that raises a new edge-triggered event, which re-enables the attempt, so no wake-up
// is lost.
//
// The reactor's operation type is specialised for this buffer type only; other reads are
// unchanged. The specialisation follows the operation's layout in Asio 1.26 (Boost 1.81), the
// version this is built against; any other version uses plain reads.

#include <boost/asio/buffer.hpp>
#include <boost/asio/version.hpp>

namespace varnhold::upstream::detail {

// One buffer, as a buffer sequence of its own type.
struct DrainingBuffer {
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;
  boost::asio::mutable_buffer buffer;
  const_iterator begin() const { return &buffer; }
  const_iterator end() const { return &buffer + 1; }
};

}  // namespace varnhold::upstream::detail

#if BOOST_ASIO_VERSION == 102600
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<varnhold::upstream::detail::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const varnhold::upstream::detail::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const mutable_buffer& b = o->buffers_.buffer;
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, b.data(), b.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    // Zero bytes (the end, as Asio itself treats it) or a short read: the socket is empty.
    if (stream && (o->bytes_transferred_ == 0 || (!o->ec_ && o->bytes_transferred_ < b.size())))
      return done_and_exhausted;
    return done;
  }

 protected:
  socket_type socket_;
  socket_ops::state_type state_;
  varnhold::upstream::detail::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
