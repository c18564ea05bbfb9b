// The in-memory ring of recent rows and the totals since start-up.
#include "ledger/memory.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ledger/support.hpp"

namespace varnhold::ledger {
namespace {

using namespace testing;

TEST(RecentRing, KeepsTheLastHundredNewestFirst) {
  RecentRing ring;
  EXPECT_TRUE(ring.recent().empty());
  for (int i = 0; i < 3; ++i) ring.push(make_row(i, Route::local, "m", 200, 1, std::to_string(i)));
  ASSERT_EQ(ring.recent().size(), 3u);
  EXPECT_EQ(ring.recent()[0].request_id, "2");
  for (int i = 3; i < 250; ++i) ring.push(make_row(i, Route::local, "m", 200, 1, std::to_string(i)));
  // Asking for more than the ring holds is allowed and gives its full capacity.
  const auto rows = ring.recent(1000);
  ASSERT_EQ(rows.size(), RecentRing::kCapacity);
  // After 250 pushes the newest id is 249 and index k holds 249 - k, so with a hundred slots the
  // oldest one left is 150.
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].request_id, std::to_string(249 - k));
  EXPECT_EQ(ring.recent(2).back().request_id, "248");
  EXPECT_TRUE(ring.recent(0).empty());
}

TEST(RecentRing, ConcurrentPushesLoseNoSlot) {
  RecentRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 1000; ++i) {
        // Each thread numbers its rows from its own thousand, so all 4000 ids differ and a
        // repeated one would mean a row returned twice.
        ring.push(make_row(0, Route::remote, "m", 200, 1, std::to_string(t * 1000 + i)));
        // Reading now and then while others push exercises readers against writers.
        if (i % 100 == 0) (void)ring.recent();
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& r : ring.recent()) ids.insert(r.request_id);
  // The set removes duplicates, so it reaches full size only if every slot holds a different row.
  EXPECT_EQ(ids.size(), RecentRing::kCapacity);
}

TEST(LiveTotals, ForgetsDaysBeyondAYear) {
  LiveTotals live(0);
  // Now is day 1000, which puts the three rows on days 600, 990 and 1000.
  const std::int64_t now = 1000 * kDayMs;
  live.add(make_row(now - 400 * kDayMs, Route::local, "m"));
  live.add(make_row(now - 10 * kDayMs, Route::local, "m"));
  live.add(make_row(now, Route::local, "m"));
  // The window of 10,000 days would include day 600, so its absence shows that the totals dropped
  // it and not the window.
  const Summary s = live.summary(10'000, now);
  ASSERT_EQ(s.usage.size(), 2u);
  EXPECT_EQ(s.usage[0].day, 990);
  EXPECT_EQ(live.started_ms(), 0);
}

}  // namespace
}  // namespace varnhold::ledger
