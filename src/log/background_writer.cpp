/*
 * Moves lines from pushing threads to one writer thread, which hands them to consume_ in batches.
 * The mutex guards the queue, the counters and the stop flag; three condition variables signal
 * work for the writer, room for pushers and progress for flush.
 */
#include "log/background_writer.hpp"

namespace varnhold::log {

BackgroundWriter::BackgroundWriter(std::size_t capacity, Consume consume, WhenFull when_full)
    : capacity_(capacity), when_full_(when_full), consume_(std::move(consume)), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
}

bool BackgroundWriter::push(QueuedLine line) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= capacity_) {
      if (when_full_ == WhenFull::Drop) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      wake_writer_.notify_one();
      // Several pushers may wake for the same room, so each tests the size again under the lock.
      room_.wait(lock, [&] { return queue_.size() < capacity_; });
    }
    queue_.push_back(std::move(line));
    ++pushed_;
    // The writer takes the whole queue each time and sleeps only on an empty one, so the
    // line that ends the emptiness wakes it; half a queue cuts its gathering pause short.
    wake = queue_.size() == 1 || queue_.size() == capacity_ / 2;
  }
  if (wake) wake_writer_.notify_one();
  return true;
}

void BackgroundWriter::flush() {
  std::unique_lock lock(mutex_);
  // Lines pushed later do not prolong the wait: with 120 pushed and 100 consumed, it ends once the
  // count reaches 120.
  const std::uint64_t target = pushed_;
  ++flush_waiters_;
  wake_writer_.notify_one();
  consumed_.wait(lock, [&] { return consumed_count_ >= target; });
  --flush_waiters_;
}

void BackgroundWriter::run() {
  std::vector<QueuedLine> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    wake_writer_.wait_for(lock, kGather,
                          [&] { return stopping_ || flush_waiters_ > 0 || queue_.size() >= capacity_ / 2; });
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    room_.notify_all();
    // Pushing goes on while the batch is consumed. The count rises only afterwards, so flush also
    // waits for a batch in progress.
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
