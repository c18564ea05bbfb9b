// Latency buckets and percentiles: what the dashboard's p50/p95 rest on.
#include "ledger/latency.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnhold::ledger {
namespace {

TEST(LatencyBuckets, ValueReadBackIsWithinThreePercentAndOrderIsKept) {
  int previous = -1;
  // The values must stay in ascending order, because each bucket is compared with the one before
  // it.
  for (std::int64_t ms : std::initializer_list<std::int64_t>{0, 1, 31, 32, 33, 47, 63, 64, 100, 999, 1000,
                                                             1024, 4097, 65'535, 120'000, 3'600'000,
                                                             86'400'000, std::int64_t{1} << 40, INT64_MAX}) {
    const int bucket = latency_bucket(ms);
    EXPECT_GE(bucket, previous) << ms;
    previous = bucket;
    const double back = static_cast<double>(bucket_value(bucket));
    // The allowed error is 1/32 of the value plus half a millisecond for rounding: 31.75 ms at
    // 1000 ms. Both sides become doubles before subtracting, so INT64_MAX cannot overflow.
    EXPECT_LE(std::abs(back - static_cast<double>(ms)), static_cast<double>(ms) / 32 + 0.5) << ms;
  }
  EXPECT_EQ(latency_bucket(-5), 0);
  EXPECT_EQ(bucket_value(latency_bucket(17)), 17);  // exact below 32 ms
}

TEST(LatencyBuckets, PercentilesUseNearestRank) {
  Histogram h;
  for (int ms = 1; ms <= 20; ++ms) h[latency_bucket(ms)] += 1;  // 1..20 ms, one each
  // Nearest rank picks a recorded sample: 0.50 of 20 samples is the 10th, 0.95 the 19th.
  EXPECT_EQ(percentile(h, 0.50), 10);
  EXPECT_EQ(percentile(h, 0.95), 19);
  EXPECT_EQ(percentile(h, 1.0), 20);
  EXPECT_EQ(percentile({}, 0.5), 0);
  Histogram skewed{{latency_bucket(5), 96}, {latency_bucket(30'000), 4}};
  // Of 100 samples the first 96 are 5 ms, so rank 95 is still fast and rank 97 falls among the
  // slow ones.
  EXPECT_EQ(percentile(skewed, 0.95), 5);
  EXPECT_NEAR(static_cast<double>(percentile(skewed, 0.97)), 30'000, 30'000 / 32.0);
}

TEST(LatencyBuckets, StoredHistogramsRoundTripAndDamagedOnesAreRefused) {
  const Histogram h{{0, 1}, {31, 7}, {latency_bucket(120'000), 300}, {latency_bucket(INT64_MAX), 1LL << 40}};
  // Decoding adds to what is already there, so bucket 0 ends at 2 + 1 = 3.
  Histogram back{{0, 2}};
  ASSERT_TRUE(add_encoded(encode(h), back));
  Histogram expected = h;
  expected[0] += 2;
  EXPECT_EQ(back, expected);
  EXPECT_TRUE(add_encoded("", back));

  const std::string good = encode(h);
  for (const std::string& bad : {good.substr(0, good.size() - 1), std::string("\xff\xff\xff\xff\x7f\x01", 6),
                                 std::string(11, '\x80')}) {
    Histogram untouched{{5, 1}};
    EXPECT_FALSE(add_encoded(bad, untouched));
    // A refused input must leave the target as it was, with no buckets added before the damage was
    // noticed.
    EXPECT_EQ(untouched, (Histogram{{5, 1}}));
  }
}

}  // namespace
}  // namespace varnhold::ledger
