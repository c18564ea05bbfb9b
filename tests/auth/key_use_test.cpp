/*
 * Drives KeyUse with hand-made times and checks which requests it refuses and how long a refused
 * caller is told to wait. admit takes a requests-per-minute limit, a daily token limit and the
 * current time, either limit may be absent, and an empty result means the request was let in.
 * Tokens are reported separately through add_tokens, so a daily limit is judged on what was
 * reported before the request. Time is passed in, so nothing here sleeps.
 */
#include "auth/key_use.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnhold::auth {
namespace {

using namespace std::chrono_literals;

// 2024-05-01 23:59:00 UTC: close to a day's end, to see the daily count start over.
const Clock::time_point kStart = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 23h + 59min;

TEST(KeyUse, RequestsPerMinuteRefuseUntilThePlaceFrees) {
  KeyUse use;
  // Places are taken at +0, +10 and +20 s, which fills the limit of 3 until +60 s.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(use.admit(3, std::nullopt, kStart + std::chrono::seconds(i * 10)));
  const auto hit = use.admit(3, std::nullopt, kStart + 20s + 500ms);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->kind, LimitHit::Kind::Rpm);
  EXPECT_EQ(hit->retry_after_secs, 40u);  // 39.5 s left, rounded up
  // Refused requests take no place: the minute still ends at +60 s.
  EXPECT_EQ(use.admit(3, std::nullopt, kStart + 59s + 900ms)->retry_after_secs, 1u);
  EXPECT_FALSE(use.admit(3, std::nullopt, kStart + 60s));
  // Three early admissions and the one at +60 s; the two refusals are not counted.
  EXPECT_EQ(use.requests(), 4u);
}

TEST(KeyUse, DailyTokensRefuseUntilUtcMidnightThenStartOver) {
  KeyUse use;
  EXPECT_FALSE(use.admit(std::nullopt, 1000, kStart));
  use.add_tokens(600, 399, kStart);
  EXPECT_FALSE(use.admit(std::nullopt, 1000, kStart + 1s));  // 999 < 1000
  // Brings the day to 600 + 399 + 1 = 1000, and reaching the limit exactly is enough to refuse.
  use.add_tokens(1, 0, kStart + 2s);
  const auto hit = use.admit(std::nullopt, 1000, kStart + 10s);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->kind, LimitHit::Kind::DailyTokens);
  EXPECT_EQ(hit->retry_after_secs, 50u);  // 23:59:10 -> 00:00:00
  EXPECT_FALSE(use.admit(std::nullopt, 1000, kStart + 60s));  // the next UTC day
  // The totals run on across midnight, unlike the daily count: 600 + 1 input tokens.
  EXPECT_EQ(use.input_tokens(), 601u);
  EXPECT_EQ(use.output_tokens(), 399u);
}

TEST(KeyUse, SeededDayCountAndPendingSplitByDay) {
  const auto today = std::chrono::floor<std::chrono::days>(kStart);
  // The seeded 900 already equals the limit below, so the very first request is refused.
  KeyUse use(today, 900);
  EXPECT_TRUE(use.admit(std::nullopt, 900, kStart).has_value());

  KeyUse fresh;
  ASSERT_FALSE(fresh.admit(std::nullopt, std::nullopt, kStart));
  fresh.add_tokens(10, 5, kStart);
  ASSERT_FALSE(fresh.admit(std::nullopt, std::nullopt, kStart + 2min));  // the next day
  fresh.add_tokens(1, 1, kStart + 2min);
  std::vector<PendingUse> pending;
  fresh.take_pending(pending);
  ASSERT_EQ(pending.size(), 2u);
  // Sorted by day so that the indexes below do not depend on the order take_pending gives.
  std::ranges::sort(pending, {}, &PendingUse::day);
  EXPECT_EQ(pending[0].day, today);
  EXPECT_EQ(pending[0].requests, 1u);
  EXPECT_EQ(pending[0].tokens, 15u);
  EXPECT_EQ(pending[1].day, today + std::chrono::days(1));
  EXPECT_EQ(pending[1].tokens, 2u);

  pending.clear();
  fresh.take_pending(pending);
  EXPECT_TRUE(pending.empty());  // taken once
  fresh.restore_pending({today, 1, 15});
  fresh.take_pending(pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tokens, 15u);
}

TEST(KeyUse, ClockSetBackStartsANewMinute) {
  KeyUse use;
  EXPECT_FALSE(use.admit(1, std::nullopt, kStart));
  EXPECT_TRUE(use.admit(1, std::nullopt, kStart + 1s));
  // Time before the recorded minute must not leave the key locked out until the clock catches up.
  EXPECT_FALSE(use.admit(1, std::nullopt, kStart - 1h));
}

}  // namespace
}  // namespace varnhold::auth
