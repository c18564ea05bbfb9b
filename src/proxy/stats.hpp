#pragma once
// Request and token statistics, kept in memory for the life of the process.
// `Stats` is a plain record; `SharedStats` puts it under one reader-writer lock
// that is held only around in-memory updates and the "/stats" read.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace varnhold::proxy {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;

  bool operator==(const ModelStats&) const = default;
};

// One API path's counters ("/v1/embeddings", "/v1/responses", ...): every request, the
// answers that failed, and the tokens of remote and of locally translated answers.
struct EndpointStats {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;  // status 400 or above, or no answer
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens = 0;
  std::uint64_t local_output_tokens = 0;

  bool operator==(const EndpointStats&) const = default;
};

// The key an API path counts under: its first two segments ("/v1/audio/speech" ->
// "/v1/audio"), without any query.
std::string endpoint_key(std::string_view path);

// Counters saturate instead of wrapping, so a hostile usage figure cannot turn a total small.
inline void add_to(std::uint64_t& counter, std::uint64_t n) {
  counter = (counter > UINT64_MAX - n) ? UINT64_MAX : counter + n;
}

struct Stats {
  static constexpr std::size_t kMaxEndpoints = 32;  // distinct keys; later ones count under "other"

  std::map<std::string, ModelStats, std::less<>> per_model;  // ordered byte-wise by name
  std::map<std::string, EndpointStats, std::less<>> endpoints;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  // Tool outputs shortened so that local requests fit, and the bytes that saved.
  std::uint64_t tool_outputs_shortened = 0;
  std::uint64_t tool_output_bytes_saved = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t local_only_refusals = 0;
  std::uint64_t retries = 0;  // requests sent once more to the same upstream
  // Steps along fallback chains, keyed "from→to" by target name (configured names only).
  std::map<std::string, std::uint64_t, std::less<>> fallbacks;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  // The entry of `model`, created with all counts 0 when missing.
  ModelStats& entry(std::string_view model);
  // The entry of an endpoint key, or "other" once kMaxEndpoints keys exist.
  EndpointStats& endpoint(std::string_view key);

  void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_bypass(std::string_view model);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);
  // Tokens of a bypass answer: remote totals and the model's entry.
  void add_bypass_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  // Usage found in a streamed answer, local or remote.
  void add_stream_usage(std::string_view model, bool local, std::uint64_t prompt, std::uint64_t completion);
  void record_stream_mid_error() { add_to(stream_mid_errors, 1); }
  void record_fallback(std::string_view from, std::string_view to);
};

class SharedStats {
 public:
  // Applies `f` to the statistics under the write lock.
  template <class F>
  void update(F&& f) {
    std::unique_lock lock(mutex_);
    f(stats_);
  }
  // Calls `f` with a consistent view under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const Stats&>(stats_));
  }

 private:
  mutable std::shared_mutex mutex_;
  Stats stats_;
};

// The processed-request counter: one atomic word, apart from the statistics' lock.
class RequestCounter {
 public:
  void increment() {
    std::uint64_t seen = value_.load(std::memory_order_relaxed);
    // Saturates like add_to.
    while (seen != UINT64_MAX && !value_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace varnhold::proxy
