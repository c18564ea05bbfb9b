#pragma once
// The cache's process-wide counters behind /stats and /metrics. The request path counts hits,
// misses and bypasses; the store counts what it stored and evicted and keeps `bytes` current.
// Relaxed atomics: any thread may add or read.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/entry.hpp"

namespace varnhold::cache {

struct Counters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> bypasses{0};
  std::atomic<std::uint64_t> stored{0};
  std::atomic<std::uint64_t> evicted{0};  // entries dropped to keep the file under its cap
  std::atomic<std::uint64_t> bytes{0};    // bytes of the entries in the file
  std::atomic<std::uint64_t> input_tokens_saved{0};
  std::atomic<std::uint64_t> output_tokens_saved{0};

  // A request served from `entry`: one hit, and its tokens saved.
  void hit(const Entry& entry) noexcept {
    hits.fetch_add(1, std::memory_order_relaxed);
    input_tokens_saved.fetch_add(entry.input_tokens, std::memory_order_relaxed);
    output_tokens_saved.fetch_add(entry.output_tokens, std::memory_order_relaxed);
  }
  void miss() noexcept { misses.fetch_add(1, std::memory_order_relaxed); }
  void bypass() noexcept { bypasses.fetch_add(1, std::memory_order_relaxed); }
};

// The `cache` object of /stats:
// {"mode":"exact","hits":N,"misses":N,"stored":N,"evicted":N,"bytes":N,"tokens_saved":{"input":N,"output":N}}
std::string stats_json(std::string_view mode, const Counters& counters);

}  // namespace varnhold::cache
