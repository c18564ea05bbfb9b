#include "log/background_writer.hpp"

namespace varnhold::log {

BackgroundWriter::BackgroundWriter(std::size_t capacity, Consume consume)
    : capacity_(capacity), consume_(std::move(consume)), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
}

bool BackgroundWriter::push(QueuedLine line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    ++pushed_;
  }
  // The writer takes the whole queue each time it wakes and waits only on an empty queue, so
  // only the line that makes the queue non-empty needs to wake it.
  if (was_empty) wake_writer_.notify_one();
  return true;
}

void BackgroundWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  consumed_.wait(lock, [&] { return consumed_count_ >= target; });
}

void BackgroundWriter::run() {
  std::vector<QueuedLine> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    lock.unlock();
    consume_(batch);
    const std::size_t done = batch.size();
    batch.clear();
    lock.lock();
    consumed_count_ += done;
    consumed_.notify_all();
  }
}

}  // namespace varnhold::log
