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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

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

}  // namespace varnhold::base
