#pragma once
// The libcurl multi handle driven by Asio. Owns the multi handle (and with it the
// connection pool), its one timer and the watches of curl's sockets; curl owns the
// sockets themselves. Every member function runs on `strand()` only; the C
// callbacks run inside curl calls made there. Transfers keep it alive through a
// shared_ptr; pending waits hold only a weak_ptr, so it may be destroyed while they are
// pending (they then do nothing).

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/transfer_state.hpp"

namespace varnhold::client::detail {

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  static std::expected<std::shared_ptr<CurlMulti>, std::string> create(boost::asio::any_io_executor executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& strand() const { return strand_; }

  // Starts the prepared transfer (unless it was cancelled first).
  void add(const std::shared_ptr<TransferState>& state);
  // Removes it at once; pending and later waits see it cancelled.
  void cancel(const std::shared_ptr<TransferState>& state);
  // Lets a paused transfer write again.
  void resume(const std::shared_ptr<TransferState>& state);

  // An easy handle with default options: a reset one from earlier transfers, else a new one.
  // Thread-safe. Null when out of memory.
  CURL* take_easy();

 private:
  struct SocketWatch;

  CurlMulti(CURLM* multi, boost::asio::any_io_executor executor);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  void watch_socket(curl_socket_t fd, int what, SocketWatch* known);
  void forget_socket(curl_socket_t fd);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void socket_action(curl_socket_t fd, int events);
  void drain_finished();
  void finish(const std::shared_ptr<TransferState>& state, CURLcode code);
  void detach(TransferState& state);

  CURLM* multi_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  bool timeout_posted_ = false;  // a CURL_SOCKET_TIMEOUT action waits on the strand
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers_;
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;  // reset handles kept for reuse, under spare_mutex_
};

}  // namespace varnhold::client::detail
