#pragma once
// HTTP/1.1 over plain TCP with Beast, for http:// URLs (the local model server, plain
// upstreams), where libcurl's own work was most of the cost of a request. Keeps pooled
// keep-alive connections per host and port and gives transfers the same time-outs,
// backpressure, cancellation and error texts as libcurl's. Everything runs on executor().

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/close_watch.hpp"
#include "upstream/engine.hpp"
#include "upstream/http_client.hpp"
#include "upstream/request_check.hpp"
#include "upstream/transfer_state.hpp"

namespace varnhold::upstream::detail {

class PlainHttp final : public Engine, public std::enable_shared_from_this<PlainHttp> {
 public:
  static std::shared_ptr<PlainHttp> create(const boost::asio::any_io_executor& executor, Loop loop,
                                           const Options& options);
  ~PlainHttp() override;
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  void cancel(const std::shared_ptr<TransferState>& state) override;
  void resume(const std::shared_ptr<TransferState>& state) override;

  // Starts sending `state`'s body to `target` with `headers` (already checked).
  void start(const std::shared_ptr<TransferState>& state, std::shared_ptr<const PlainTarget> target,
             const Headers& headers);

  struct Connection;
  struct Job;

  // Connections waiting in the pool; readable from any thread.
  std::size_t idle_connections() const noexcept { return idle_published_.load(std::memory_order_relaxed); }

 private:
  PlainHttp(const boost::asio::any_io_executor& executor, Loop loop, const Options& options);

  static boost::asio::awaitable<void> run(std::shared_ptr<PlainHttp> self, std::shared_ptr<Job> job);
  boost::asio::awaitable<void> transfer(Job& job);
  boost::asio::awaitable<bool> connect(Job& job);
  // Why a streamed body stopped: the body's own error, or the socket's.
  struct SendFailure {
    std::optional<Error> error;
    boost::system::error_code socket;
  };
  boost::asio::awaitable<std::optional<SendFailure>> send_body(Job& job);

  std::unique_ptr<Connection> take_idle(const std::string& key);
  void put_idle(std::unique_ptr<Connection> connection);
  void drop_expired(std::chrono::steady_clock::time_point now);
  void arm_sweep(std::chrono::steady_clock::time_point at);

  Options options_;
  // Tells connections of their peers' closes; made before the connections and closed last.
  std::shared_ptr<base::CloseWatch> watch_;
  // Idle connections per "host:port", the most recently used last.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::size_t idle_count_ = 0;
  std::atomic<std::size_t> idle_published_{0};  // idle_count_ for readers on other threads
  // Closes idle connections once their idle time is over; armed while any is idle.
  boost::asio::steady_timer sweep_;
  bool sweep_armed_ = false;
};

}  // namespace varnhold::upstream::detail
