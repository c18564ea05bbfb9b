#pragma once
// Latency histograms with logarithmic buckets: exact below 32 ms, then 16 buckets per power of
// two, so a percentile read back from a bucket is within about 3% of the measured value. The
// ledger keeps one per day and route, so percentiles over a year read about a thousand small
// values instead of sorting every request.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace varnhold::ledger {

// Bucket number of a duration in milliseconds (negative durations count as 0).
int latency_bucket(std::int64_t ms) noexcept;
// The value a bucket stands for: its middle, or the exact value below 32 ms.
std::int64_t bucket_value(int bucket) noexcept;

// Bucket number → number of requests.
using Histogram = std::map<int, std::int64_t>;

// Adds `from` into `into`.
void merge(Histogram& into, const Histogram& from);

// The stored form: (bucket − previous bucket, count) pairs as unsigned LEB128 numbers, buckets
// ascending; a few hundred bytes for a day of a busy route.
std::string encode(const Histogram& histogram);
// Adds the counts of a stored histogram to `into`; false (and `into` unchanged) when the bytes
// are not one.
bool add_encoded(std::string_view bytes, Histogram& into);

// Nearest-rank percentile (q in 0..1] of a histogram; 0 for an empty one.
std::int64_t percentile(const Histogram& histogram, double q) noexcept;

}  // namespace varnhold::ledger
