#pragma once
// The libcurl multi handle driven by Asio. Owns the multi handle (and with it the
// connection pool), its one timer and a private epoll set watching curl's sockets
// (itself watched by Asio); curl owns the sockets themselves.
// Every member function runs on `executor()` only; the C callbacks run inside curl calls made
// there. Transfers keep it alive through a shared_ptr; pending waits hold only a weak_ptr, so it
// may be destroyed while they are pending (they then do nothing).
// libcurl drops a pooled connection idle for longer than CURLOPT_MAXAGE_CONN only when a
// transfer starts; so once no transfer has run for that long, the pool is closed here.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/engine.hpp"
#include "upstream/transfer_state.hpp"

namespace varnhold::upstream::detail {

class CurlMulti final : public Engine, public std::enable_shared_from_this<CurlMulti> {
 public:
  // `idle_close`: how long the pool stays open with no transfer running (unset: for good).
  static std::expected<std::shared_ptr<CurlMulti>, std::string> create(
      const boost::asio::any_io_executor& executor, Loop loop,
      std::optional<std::chrono::seconds> idle_close = std::nullopt);
  ~CurlMulti() override;
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Starts the prepared transfer (unless it was cancelled first).
  void add(const std::shared_ptr<TransferState>& state);
  // Removes it at once; pending and later waits see it cancelled.
  void cancel(const std::shared_ptr<TransferState>& state) override;
  // Lets a paused transfer write again.
  void resume(const std::shared_ptr<TransferState>& state) override;

  // An easy handle with default options: a reset one from earlier transfers, else a new one.
  // Thread-safe. Null when out of memory.
  CURL* take_easy();

 private:
  CurlMulti(CURLM* multi, const boost::asio::any_io_executor& executor, Loop loop,
            std::optional<std::chrono::seconds> idle_close);

  void configure();
  void note_idle();
  void arm_idle_close(std::chrono::steady_clock::time_point at);
  void close_pool();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  void watch_socket(curl_socket_t fd, int what);
  void set_events(curl_socket_t fd, std::uint32_t events);
  void wait_for_sockets();
  void dispatch_ready();
  void socket_action(curl_socket_t fd, int events);
  void drain_finished();
  void finish(const std::shared_ptr<TransferState>& state, CURLcode code);
  void detach(TransferState& state);
  static boost::asio::awaitable<void> pull_upload(std::shared_ptr<CurlMulti> self,
                                                  std::shared_ptr<TransferState> state);

  CURLM* multi_;
  boost::asio::steady_timer timer_;
  bool timeout_posted_ = false;  // a CURL_SOCKET_TIMEOUT action waits to run
  // curl's sockets stay in this epoll set between transfers (the kernel drops a socket from
  // it when curl closes it), which saves registering and removing one per request.
  boost::asio::posix::stream_descriptor poller_;
  bool poller_waiting_ = false;
  // What curl waits for on each socket (CURL_POLL_IN / OUT / INOUT); absent: nothing.
  std::unordered_map<curl_socket_t, int> wanted_;
  // The events each socket was last registered with; may outlive a socket curl closed.
  std::unordered_map<curl_socket_t, std::uint32_t> registered_;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers_;
  std::optional<std::chrono::seconds> idle_close_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  bool pool_used_ = false;                              // a transfer ran since the pool was last closed
  std::chrono::steady_clock::time_point idle_since_{};  // when the last transfer left
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;  // reset handles kept for reuse, under spare_mutex_
};

}  // namespace varnhold::upstream::detail
