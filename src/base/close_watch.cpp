#include "base/close_watch.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <mutex>

namespace varnhold::base {

std::shared_ptr<CloseWatch> CloseWatch::create(const boost::asio::any_io_executor& executor) {
  return std::shared_ptr<CloseWatch>(new CloseWatch(executor));
}

namespace {

// Holds a context's watch. Shut down before the context's pending handlers are destroyed
// (services shut down newest first), it closes the watch while the context still runs it.
class WatchService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // The watch is made here, so that the reactor's services it uses are registered before this
  // one, and so shut down after it.
  explicit WatchService(boost::asio::io_context& context)
      : service(context), watch_(CloseWatch::create(context.get_executor())) {}

  std::shared_ptr<CloseWatch> watch() {
    std::lock_guard lock(mutex_);
    return watch_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (watch_) watch_->close();
    watch_.reset();
  }

  std::mutex mutex_;
  std::shared_ptr<CloseWatch> watch_;
};

}  // namespace

std::shared_ptr<CloseWatch> CloseWatch::of(const boost::asio::any_io_executor& executor) {
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  if (io == nullptr) return nullptr;
  return boost::asio::use_service<WatchService>(io->context()).watch();
}

CloseWatch::CloseWatch(const boost::asio::any_io_executor& executor) : set_(executor) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;
  boost::system::error_code failed;
  set_.assign(fd, failed);
  if (failed) ::close(fd);
}

std::uint64_t CloseWatch::watch(int fd, Client& client) {
  if (!set_.is_open()) return 0;
  const std::uint64_t id = next_id_++;
  // Level-triggered and one-shot: a close already there when the socket is added is reported
  // too, and each socket at most once (EPOLLERR and EPOLLHUP are always included).
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  clients_.emplace(id, &client);
  arm();
  return id;
}

void CloseWatch::close() {
  boost::system::error_code ignored;
  set_.close(ignored);
  clients_.clear();
}

void CloseWatch::arm() {
  if (armed_ || !set_.is_open()) return;
  armed_ = true;
  set_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->armed_ = false;
                    if (ec || !self->set_.is_open()) return;
                    self->take_events();
                    self->arm();
                  });
}

void CloseWatch::take_events() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int n = ::epoll_wait(set_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      // A socket closed since its event was queued has been forgotten: nothing to tell.
      auto it = clients_.find(events[static_cast<std::size_t>(i)].data.u64);
      if (it == clients_.end()) continue;
      Client* client = it->second;
      clients_.erase(it);
      client->on_peer_closed();
    }
    if (n < static_cast<int>(events.size())) return;
  }
}

}  // namespace varnhold::base
