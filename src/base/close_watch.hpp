#pragma once
// Learns that a socket's peer closed its end (or the connection failed) without a system call
// per read.
//
// Draining reads (draining_read.hpp: the plain engine's upstream connections, client
// connections) skip the speculative recv() after a read that emptied the socket and wait for
// the socket's next readiness event instead. A peer's close that arrived together with the
// last bytes read raises no further event, so such a read would wait for ever. This watch
// holds those sockets in an epoll set of its own, for the close alone (EPOLLRDHUP, reported
// once), and tells the socket's owner when it happens: its pending read is then ended and it
// reads the rest at once. The set's descriptor is one more descriptor in the loop's reactor;
// a socket costs one epoll_ctl() when it is added, a close one wake-up, a read nothing.

#include <sys/epoll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace varnhold::base {

class CloseWatch : public std::enable_shared_from_this<CloseWatch> {
 public:
  // Told once, on the watch's executor, that its socket's peer has closed or failed.
  class Client {
   public:
    virtual void on_peer_closed() = 0;

   protected:
    ~Client() = default;
  };

  // Everything runs on `executor`. A watch whose epoll set could not be made watches nothing.
  static std::shared_ptr<CloseWatch> create(const boost::asio::any_io_executor& executor);
  // The one watch of the io_context `executor` runs on, made on first use, for a loop that one
  // thread runs. It lives as long as the context, which closes it when it shuts down. Null for
  // an execution context that is not an io_context.
  static std::shared_ptr<CloseWatch> of(const boost::asio::any_io_executor& executor);
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // Reports `fd`'s close to `client` until forget(). 0 when it cannot be watched: a reader of
  // that socket must then try recv() before every wait, as Asio does by default.
  std::uint64_t watch(int fd, Client& client);
  // Before the client goes; its socket may already be closed.
  void forget(std::uint64_t id) { clients_.erase(id); }
  // Ends the wait on the set, which otherwise stays pending (as work of the loop) once a socket
  // was watched; watch() then watches nothing.
  void close();

 private:
  explicit CloseWatch(const boost::asio::any_io_executor& executor);
  void arm();
  void take_events();

  boost::asio::posix::stream_descriptor set_;
  std::unordered_map<std::uint64_t, Client*> clients_;
  std::uint64_t next_id_ = 1;
  bool armed_ = false;
};

// One socket's draining reads (draining_read.hpp) and its place in a close watch: the part the
// plain engine's connections and the client connections share. Not movable: the watch holds
// its address.
class WatchedReads final : private CloseWatch::Client {
 public:
  explicit WatchedReads(std::shared_ptr<CloseWatch> watch) : watch_(std::move(watch)) {}
  ~WatchedReads() {
    if (id_ != 0) watch_->forget(id_);
  }
  WatchedReads(const WatchedReads&) = delete;
  WatchedReads& operator=(const WatchedReads&) = delete;

  // Whether the next read may skip the recv() that would find nothing: there is a watch, and
  // the peer is not known to have closed. Otherwise a read must wait for readiness (or, after
  // the close, read at once: whatever the peer sent is there already).
  bool draining() const { return watch_ != nullptr && !peer_closed_; }
  bool peer_closed() const { return peer_closed_; }

  // After a read that took bytes, the earliest a later read could miss the peer's close: the
  // socket joins the watch (once). A socket that could not join reads as Asio does by default.
  void joined_after_read(int fd) {
    if (!watch_ || id_ != 0 || peer_closed_) return;
    id_ = watch_->watch(fd, *this);
    if (id_ == 0) watch_.reset();
  }

  // A read's completion token, ended with operation_aborted once the peer's close is seen (the
  // read alone: a pending write goes on).
  template <class Token>
  auto bind(Token&& token) {
    return boost::asio::bind_cancellation_slot(cancel_.slot(), std::forward<Token>(token));
  }
  // The cheaper way for a socket no write uses while it is read (an upstream's request goes out
  // whole before its answer is read): while `socket` is set, the peer's close cancels all of
  // its operations, which costs nothing per read, where bind() installs a handler each time.
  void reading(boost::asio::ip::tcp::socket* socket) { reading_ = socket; }

 private:
  void on_peer_closed() override {
    id_ = 0;
    peer_closed_ = true;
    boost::system::error_code ignored;
    if (reading_ != nullptr) reading_->cancel(ignored);
    cancel_.emit(boost::asio::cancellation_type::terminal);  // nothing when no read is bound
  }

  std::shared_ptr<CloseWatch> watch_;
  std::uint64_t id_ = 0;  // 0: not in the watch (yet, or any more)
  boost::asio::cancellation_signal cancel_;
  boost::asio::ip::tcp::socket* reading_ = nullptr;
  bool peer_closed_ = false;
};

}  // namespace varnhold::base
