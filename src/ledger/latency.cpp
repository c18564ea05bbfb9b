/*
 * Turns durations into bucket numbers and back, stores histograms as compact bytes and reads
 * percentiles from them. Bucket numbers do not fall as durations grow, so the ordered map lets
 * encode write differences and percentile walk upward until enough requests are counted.
 */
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
  // Example: 100 ms has exponent 6, the four bits after the leading one are 9, and the bucket is
  // 32 + 16 + 9 = 57.
  const int exponent = std::bit_width(v) - 1;  // >= 5
  const auto sub = static_cast<int>((v >> (exponent - kSubBits)) & ((1u << kSubBits) - 1));
  return kExact + (exponent - kExactBits) * (1 << kSubBits) + sub;
}

std::int64_t bucket_value(int bucket) noexcept {
  if (bucket < kExact) return bucket < 0 ? 0 : bucket;
  const int exponent = (bucket - kExact) / (1 << kSubBits) + kExactBits;
  // INT64_MAX ms falls in exponent 62; higher buckets have no int64 value and are capped.
  if (exponent > 62) return INT64_MAX;
  const int sub = (bucket - kExact) % (1 << kSubBits);
  const int shift = exponent - kSubBits;
  const std::int64_t lower = static_cast<std::int64_t>((1 << kSubBits) + sub) << shift;
  // Bucket 57 starts at 25 << 2 = 100 and spans 4 ms, so it reads back as 102.
  return lower + ((std::int64_t{1} << shift) >> 1);
}

void merge(Histogram& into, const Histogram& from) {
  for (const auto& [bucket, n] : from) into[bucket] += n;
}

namespace {
void put_number(std::string& out, std::uint64_t v) {
  do {
    const auto low = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
    out.push_back(static_cast<char>(v != 0 ? low | 0x80 : low));
  } while (v != 0);
}
bool take_number(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}
}  // namespace

std::string encode(const Histogram& histogram) {
  std::string out;
  int previous = 0;
  for (const auto& [bucket, n] : histogram) {
    // A skipped bucket leaves `previous` alone, so the next difference is still taken from the
    // last bucket written.
    if (n <= 0) continue;
    put_number(out, static_cast<std::uint64_t>(bucket - previous));
    put_number(out, static_cast<std::uint64_t>(n));
    previous = bucket;
  }
  return out;
}

bool add_encoded(std::string_view bytes, Histogram& into) {
  constexpr std::uint64_t kMaxBucket = 1 << 12;  // above latency_bucket(INT64_MAX)
  // Collected apart so that a bad pair late in the bytes leaves `into` untouched.
  Histogram read;
  std::uint64_t bucket = 0;
  while (!bytes.empty()) {
    std::uint64_t step = 0, n = 0;
    // Checking the step before adding keeps `bucket` from wrapping.
    if (!take_number(bytes, step) || !take_number(bytes, n) || step > kMaxBucket || n > INT64_MAX)
      return false;
    bucket += step;
    if (bucket > kMaxBucket) return false;
    read[static_cast<int>(bucket)] += static_cast<std::int64_t>(n);
  }
  merge(into, read);
  return true;
}

std::int64_t percentile(const Histogram& histogram, double q) noexcept {
  std::int64_t total = 0;
  for (const auto& [bucket, n] : histogram) total += n;
  if (total <= 0) return 0;
  // Ten requests at q = 0.95 give ceil(9.5) = 10, the slowest one.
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
