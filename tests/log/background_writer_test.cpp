/*
 * Drives a BackgroundWriter with consumers that stall or run slowly, then checks which lines
 * arrive, in what order, and how many were refused. Lines go in through push and come out in
 * batches on another thread, so the tests need a fixed point at which to look: after flush
 * returns, or after the writer is destroyed, they read the recorded lines without a lock. The
 * stalled consumer makes queue fullness repeatable, since the test decides when the first batch
 * may finish.
 */
#include "log/background_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace varnhold::log {
namespace {

// The number becomes the text, so comparing lists of strings checks both which lines survived and
// their order.
QueuedLine line(int n) {
  return {Clock::time_point{}, std::to_string(n)};
}

// A consumer that records lines and can be held still to fill the queue.
struct HeldConsumer {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::promise<void> started;
  std::shared_future<void> release;
  bool first = true;

  // The returned lambda keeps a pointer to this object, so the consumer must outlive the writer;
  // the tests declare it first for that reason. release must be set before the first line is
  // pushed.
  BackgroundWriter::Consume consume() {
    return [this](std::vector<QueuedLine>& batch) {
      if (first) {
        first = false;
        // A promise can be fulfilled once, and a second set_value would throw, hence the first
        // flag.
        started.set_value();
        release.wait();
      }
      std::lock_guard lock(mutex);
      for (auto& l : batch) lines.push_back(l.text);
    };
  }
};

TEST(BackgroundWriter, DropsNewLinesWhenFullWithoutBlockingTheCaller) {
  HeldConsumer consumer;
  std::promise<void> release;
  consumer.release = release.get_future().share();
  BackgroundWriter writer(4, consumer.consume());

  ASSERT_TRUE(writer.push(line(0)));
  consumer.started.get_future().wait();  // line 0 taken; the writer is now stuck
  std::vector<bool> accepted;
  for (int n = 1; n <= 10; ++n) accepted.push_back(writer.push(line(n)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(writer.dropped(), 6u);

  // Must come before flush, which would otherwise wait for a consumer that is itself waiting for
  // this thread.
  release.set_value();
  writer.flush();
  EXPECT_EQ(consumer.lines, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Room again once drained.
  EXPECT_TRUE(writer.push(line(11)));
  writer.flush();
  EXPECT_EQ(consumer.lines.back(), "11");
}

TEST(BackgroundWriter, AWaitingWriterHoldsTheCallerUntilThereIsRoomAndLosesNothing) {
  HeldConsumer consumer;
  std::promise<void> release;
  consumer.release = release.get_future().share();
  BackgroundWriter writer(4, consumer.consume(), BackgroundWriter::WhenFull::Wait);

  ASSERT_TRUE(writer.push(line(0)));
  consumer.started.get_future().wait();  // the writer is stuck with line 0
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    // The count rises after push returns, so a push that is still blocked is not included.
    for (int n = 1; n <= 10; ++n) pushed += writer.push(line(n)) ? 1 : 0;
  });
  while (pushed.load() < 4) std::this_thread::yield();
  // Reaching 4 proves nothing alone; the pause gives a push that fails to block time to raise the
  // count to 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.load(), 4);  // the fifth line waits for room
  release.set_value();
  producer.join();
  writer.flush();
  EXPECT_EQ(pushed.load(), 10);
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(consumer.lines, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST(BackgroundWriter, FlushWaitsForEveryEarlierLineAndDestructionDrains) {
  std::vector<std::string> lines;
  {
    // A capacity of 1000 exceeds the 400 lines pushed before the flush, so a slow consumer cannot
    // cause drops.
    BackgroundWriter writer(1000, [&](std::vector<QueuedLine>& batch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (auto& l : batch) lines.push_back(l.text);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&writer, t] {
        for (int n = 0; n < 100; ++n) writer.push(line(t * 100 + n));
      });
    for (auto& p : producers) p.join();
    writer.flush();
    EXPECT_EQ(lines.size(), 400u);
    EXPECT_EQ(writer.dropped(), 0u);
    // No flush follows: the destructor at the end of this block has to deliver these 50, giving
    // 400 + 50 = 450 lines with 1049 last.
    for (int n = 0; n < 50; ++n) writer.push(line(1000 + n));
  }
  EXPECT_EQ(lines.size(), 450u);
  EXPECT_EQ(lines.back(), "1049");
}

}  // namespace
}  // namespace varnhold::log
