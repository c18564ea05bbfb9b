#pragma once
// What the dashboard shows of a window of days, from the ledger or from memory.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/latency.hpp"
#include "ledger/row.hpp"

namespace varnhold::ledger {

// Requests and tokens of one UTC day, route and model.
struct DayUsage {
  std::int64_t day = 0;  // days since 1970-01-01
  Route route = Route::remote;
  std::string model;
  std::int64_t requests = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;

  friend bool operator==(const DayUsage&, const DayUsage&) = default;
};

struct RouteLatency {
  Route route = Route::remote;
  std::int64_t requests = 0;
  std::int64_t p50_ms = 0;
  std::int64_t p95_ms = 0;

  friend bool operator==(const RouteLatency&, const RouteLatency&) = default;
};

// Requests that ended with one error status (0 = no answer).
struct ErrorCount {
  int status = 0;
  std::int64_t requests = 0;

  friend bool operator==(const ErrorCount&, const ErrorCount&) = default;
};

struct Summary {
  std::int64_t first_day = 0;  // the window, both ends included
  std::int64_t last_day = 0;
  std::vector<DayUsage> usage;        // by day, route, model
  std::vector<RouteLatency> latency;  // by route; routes without requests left out
  std::vector<ErrorCount> errors;     // by status

  friend bool operator==(const Summary&, const Summary&) = default;
};

// The window of `days` UTC days that ends with the day of `now_ms`.
std::pair<std::int64_t, std::int64_t> window(int days, std::int64_t now_ms) noexcept;

// Running totals per day: what the writer adds to the file per batch, and what the process
// keeps in memory since start-up.
class Aggregate {
 public:
  using UsageKey = std::tuple<std::int64_t, Route, std::string>;  // day, route, model
  using LatencyKey = std::pair<std::int64_t, Route>;              // day, route
  using ErrorKey = std::pair<std::int64_t, int>;                  // day, status
  struct Tokens {
    std::int64_t requests = 0, input = 0, output = 0, cached = 0;
  };

  void add(const Row& row);
  void clear();
  bool empty() const noexcept { return usage_.empty(); }
  // Forgets every day before `day`.
  void drop_before(std::int64_t day);

  Summary summary(std::int64_t first_day, std::int64_t last_day) const;

  const std::map<UsageKey, Tokens, std::less<>>& usage() const noexcept { return usage_; }
  const std::map<LatencyKey, Histogram>& latency() const noexcept { return latency_; }
  const std::map<ErrorKey, std::int64_t>& errors() const noexcept { return errors_; }

 private:
  std::map<UsageKey, Tokens, std::less<>> usage_;
  std::map<LatencyKey, Histogram> latency_;
  std::map<ErrorKey, std::int64_t> errors_;
};

// Per-route percentiles of per-route histograms, in route order.
std::vector<RouteLatency> latency_of(const std::map<Route, Histogram>& by_route);

}  // namespace varnhold::ledger
