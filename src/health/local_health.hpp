#pragma once
// The local model server's health and load, shared by every worker thread: whether it is up
// (a breaker that opens after consecutive failures and a probe that closes it again), and the
// places among the requests in flight to it (llm.max_concurrent), with a FIFO of the requests
// that can only go local and wait for one. Counters for /stats and /metrics.
//
// Threads: the up flag, the failure count, in-flight and queued counts are atomics; the queue
// and the texts of the last failure are behind a mutex. A waiter is woken on its own executor.
// The probe runs on the executor given at creation, one request at a time, only while the
// model is marked down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "health/diversion.hpp"
#include "http/message.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::health {

struct Settings {
  std::uint32_t unhealthy_after = 3;
  std::chrono::seconds health_interval{5};
  std::uint32_t max_concurrent = 0;  // 0: no limit
  std::chrono::milliseconds queue_timeout{30000};
  std::string health_url;  // GET while down
};

// "{scheme}://{authority}/health" of the local model's chat completions endpoint.
std::string health_url_for(std::string_view endpoint);

struct Snapshot {
  bool up = true;
  std::uint64_t in_flight = 0;
  std::uint64_t queued = 0;
  std::array<std::uint64_t, 3> diverted{};  // by Diversion
  std::string last_failure;
  std::string since;  // RFC 3339, UTC: when the state last changed (start-up at first)
};

class LocalHealth : public std::enable_shared_from_this<LocalHealth> {
 public:
  static std::shared_ptr<LocalHealth> create(Settings settings, std::shared_ptr<upstream::Client> client,
                                             boost::asio::any_io_executor probe_executor);

  // A place among the requests in flight to the local model, given back when destroyed.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<LocalHealth> owner) : owner_(std::move(owner)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    std::shared_ptr<LocalHealth> owner_;
  };

  bool up() const noexcept { return up_.load(std::memory_order_relaxed); }
  // True when a place is free now and nobody waits for one.
  bool has_room() const noexcept;

  // A place at once, or none when all are taken or requests wait for one.
  std::optional<Lease> try_acquire();
  // A place in arrival order, waiting up to the queue time-out; none after it, or when the client
  // leaves while it waits (it then leaves the queue).
  boost::asio::awaitable<std::optional<Lease>> acquire(std::shared_ptr<http::ClientGone> gone);

  // A local attempt failed before its answer began (connect, time-out, 502/503/504): after
  // llm.unhealthy_after in a row the model is marked down and the probe starts.
  void report_failure(std::string_view reason);
  // A local attempt was answered: the failure count starts again, and a model marked down is up.
  void report_success();
  void count_diversion(Diversion reason) noexcept;

  Snapshot snapshot() const;
  std::uint64_t probes() const noexcept { return probes_.load(std::memory_order_relaxed); }

 private:
  struct Waiter;

  LocalHealth(Settings settings, std::shared_ptr<upstream::Client> client, boost::asio::any_io_executor executor);
  void release() noexcept;
  bool take_place() noexcept;
  void grant_waiters();  // mutex_ held
  void mark(bool up, std::string_view reason);
  boost::asio::awaitable<void> probe();

  const Settings settings_;
  std::shared_ptr<upstream::Client> client_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> up_{true};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> queued_{0};
  std::array<std::atomic<std::uint64_t>, 3> diverted_{};
  std::atomic<std::uint64_t> probes_{0};

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::string last_failure_;
  std::chrono::system_clock::time_point since_;
};

}  // namespace varnhold::health
