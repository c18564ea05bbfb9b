/*
 * Checks that RefusalLog reports at most once per interval: note returns the number of refusals
 * since the last report, or nothing while they are being held back.
 */
#include "auth/refusal_log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnhold::auth {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerIntervalCarryingTheCount) {
  RefusalLog log(10s);
  const RefusalLog::Clock::time_point t0{100s};
  EXPECT_EQ(log.note(t0), 1u);  // the first refusal is reported at once
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(log.note(t0 + std::chrono::seconds(i)).has_value());
  EXPECT_EQ(log.note(t0 + 10s), 5u);  // the four held back and this one
  EXPECT_FALSE(log.note(t0 + 19s).has_value());
  // The interval restarts at the report at +10 s, so this one covers +19 s and itself.
  EXPECT_EQ(log.note(t0 + 25s), 2u);
}

TEST(RefusalLog, ManyThreadsLoseNoCountAndWriteOneLine) {
  RefusalLog log(10s);
  const RefusalLog::Clock::time_point t0{100s};
  std::atomic<std::uint64_t> reported{0}, lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        if (const auto n = log.note(t0)) {
          reported += *n;
          ++lines;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.load(), 1u);
  // All 40000 threaded notes share one instant, so one is reported and the rest wait; this later
  // note collects them and adds itself.
  EXPECT_EQ(reported + *log.note(t0 + 10s), 40001u);
}

}  // namespace
}  // namespace varnhold::auth
