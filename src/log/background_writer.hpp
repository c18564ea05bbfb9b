#pragma once
// A bounded queue of lines drained by one background thread. A line that does not fit
// into the full queue is dropped and counted, or, when the writer is built to wait, waits
// for room. The thread wakes when the queue stops being empty and then lets a short
// moment pass before taking everything queued, so that a busy process pays for one
// wake-up and one write per batch rather than per line.
// Owns its thread; any thread may push; destruction drains the queue and joins.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/line_format.hpp"

namespace varnhold::log {

struct QueuedLine {
  Clock::time_point time;
  std::string text;
};

class BackgroundWriter {
 public:
  // Receives each batch of lines in order, on the background thread only.
  using Consume = std::function<void(std::vector<QueuedLine>& batch)>;

  enum class WhenFull { Drop, Wait };

  BackgroundWriter(std::size_t capacity, Consume consume, WhenFull when_full = WhenFull::Drop);
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter();

  // False when the queue is full and the line was dropped.
  bool push(QueuedLine line);
  // How long the writer lets lines gather after the first one arrives.
  static constexpr std::chrono::milliseconds kGather{5};
  // Waits until every line pushed before this call has been consumed.
  void flush();
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  const std::size_t capacity_;
  const WhenFull when_full_;
  Consume consume_;
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable consumed_;
  std::condition_variable room_;
  std::size_t flush_waiters_ = 0;
  std::deque<QueuedLine> queue_;
  std::uint64_t pushed_ = 0;  // lines accepted so far
  std::uint64_t consumed_count_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace varnhold::log
