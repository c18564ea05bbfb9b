#pragma once
// The service's own JSON documents: the model list, the health answer and the
// statistics. All are compact, with the keys of every object in byte-wise order.

#include "config/config.hpp"
#include "auth/gate.hpp"
#include "cache/counters.hpp"
#include "health/local_health.hpp"
#include "image/engine.hpp"
#include "proxy/stats.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// {"service":"varnhold","status":"healthy","version":...} with the build's version.
const std::string& health_body();

// {"data":[{"created":1700000000,"id":...,"object":"model","owned_by":...}],"object":"list"}:
// the local model first, then each upstream's models; the first owner of a name wins.
std::string build_models_list(const config::Config& config);

// One model's entry of that list as its own document, or nullopt when `id` is not listed.
std::optional<std::string> model_document(const config::Config& config, std::string_view id);

// {"error":{"code":CODE,"message":MESSAGE,"param":null,"type":TYPE}}, as the OpenAI API words
// its own refusals.
std::string openai_error_document(std::string_view code, std::string_view message, std::string_view type);

// What "/stats" says about the usage ledger: rows lost, and whether it is recording.
struct LedgerStatus {
  std::uint64_t dropped_rows = 0;
  bool enabled = false;
};

// The "/stats" document from one consistent view of the statistics.
// `local_model`, when given, is the local model's health and load.
// `keys`, when given, are the access keys' counters; `cache`, when given, the response cache's
// object (cache::stats_json).
std::string stats_document(const config::Config& config, std::uint64_t requests_processed, const Stats& stats,
                           const LedgerStatus& ledger = {}, const health::Snapshot* local_model = nullptr,
                           const std::vector<auth::KeyStats>* keys = nullptr, const std::string* cache = nullptr,
                           const image::EngineCounters* images = nullptr);

// The response cache's series in the Prometheus text format: varnhold_cache_requests_total by
// result (hit, miss, bypass) and varnhold_cache_bytes.
std::string cache_metrics_text(const cache::Counters& counters);

}  // namespace varnhold::proxy
