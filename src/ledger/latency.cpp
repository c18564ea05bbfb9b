#include "ledger/latency.hpp"

#include <bit>
#include <cmath>

namespace varnhold::ledger {
namespace {
constexpr int kExact = 32;     // durations below this have a bucket of their own
constexpr int kSubBits = 4;    // 16 buckets per power of two above it
constexpr int kExactBits = 5;  // log2(kExact)
}  // namespace

int latency_bucket(std::int64_t ms) noexcept {
  if (ms < kExact) return ms < 0 ? 0 : static_cast<int>(ms);
  const auto v = static_cast<std::uint64_t>(ms);
  const int exponent = std::bit_width(v) - 1;  // >= 5
  const auto sub = static_cast<int>((v >> (exponent - kSubBits)) & ((1u << kSubBits) - 1));
  return kExact + (exponent - kExactBits) * (1 << kSubBits) + sub;
}

std::int64_t bucket_value(int bucket) noexcept {
  if (bucket < kExact) return bucket < 0 ? 0 : bucket;
  const int exponent = (bucket - kExact) / (1 << kSubBits) + kExactBits;
  if (exponent > 62) return INT64_MAX;
  const int sub = (bucket - kExact) % (1 << kSubBits);
  const int shift = exponent - kSubBits;
  const std::int64_t lower = static_cast<std::int64_t>((1 << kSubBits) + sub) << shift;
  return lower + ((std::int64_t{1} << shift) >> 1);
}

std::int64_t percentile(const Histogram& histogram, double q) noexcept {
  std::int64_t total = 0;
  for (const auto& [bucket, n] : histogram) total += n;
  if (total <= 0) return 0;
  auto rank = static_cast<std::int64_t>(std::ceil(q * static_cast<double>(total)));
  if (rank < 1) rank = 1;
  std::int64_t seen = 0;
  for (const auto& [bucket, n] : histogram) {
    seen += n;
    if (seen >= rank) return bucket_value(bucket);
  }
  return bucket_value(histogram.rbegin()->first);
}

}  // namespace varnhold::ledger
