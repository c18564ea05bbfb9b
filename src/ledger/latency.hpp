#pragma once
// Latency histograms with logarithmic buckets: exact below 32 ms, then 16 buckets per power of
// two, so a percentile read back from a bucket is within about 3% of the measured value. The
// ledger keeps them per day and route, so percentiles over any window cost a few hundred rows
// instead of a sort over every request.

#include <cstdint>
#include <map>

namespace varnhold::ledger {

// Bucket number of a duration in milliseconds (negative durations count as 0).
int latency_bucket(std::int64_t ms) noexcept;
// The value a bucket stands for: its middle, or the exact value below 32 ms.
std::int64_t bucket_value(int bucket) noexcept;

// Bucket number → number of requests.
using Histogram = std::map<int, std::int64_t>;

// Nearest-rank percentile (q in 0..1] of a histogram; 0 for an empty one.
std::int64_t percentile(const Histogram& histogram, double q) noexcept;

}  // namespace varnhold::ledger
