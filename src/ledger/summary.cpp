/*
 * Keeps running totals per UTC day in three ordered maps and turns a span of days into a Summary.
 * add feeds the maps from one row, drop_before and clear shrink all three together, and summary
 * only reads them. Because the maps are sorted by key, the lists come out in key order without a
 * sort step. There is no locking here, so callers that share an Aggregate between threads must
 * serialise their calls.
 */
#include "ledger/summary.hpp"

#include <algorithm>

namespace varnhold::ledger {

// A count below 1 is taken as 1. If today is day 20000, 7 days give {19994, 20000} and 0 days give
// {20000, 20000}.
std::pair<std::int64_t, std::int64_t> window(int days, std::int64_t now_ms) noexcept {
  const std::int64_t last = day_of(now_ms);
  return {last - std::max(days, 1) + 1, last};
}

void Aggregate::add(const Row& row) {
  const std::int64_t day = day_of(row.time_ms);
  // Looked up by a view of the model: the key's string is made only for a new entry.
  const std::tuple<std::int64_t, Route, std::string_view> key{day, row.route, counted_model(row)};
  auto it = usage_.find(key);
  if (it == usage_.end()) it = usage_.emplace(UsageKey{day, row.route, std::string(std::get<2>(key))}, Tokens{}).first;
  Tokens& t = it->second;
  ++t.requests;
  t.input += row.input_tokens;
  t.output += row.output_tokens;
  t.cached += row.cached_tokens;
  ++latency_[LatencyKey{day, row.route}][latency_bucket(row.duration_ms)];
  if (is_error(row.status)) ++errors_[ErrorKey{day, row.status}];
}

void Aggregate::clear() {
  usage_.clear();
  latency_.clear();
  errors_.clear();
}

namespace {
// Erases the entries of a map keyed by a tuple whose first element is the day.
template <class Map>
void erase_days_before(Map& map, std::int64_t day) {
  // std::get works on the tuple and pair keys alike. The comparison is strict, so entries of the
  // given day itself stay.
  std::erase_if(map, [day](const auto& entry) { return std::get<0>(entry.first) < day; });
}
}  // namespace

void Aggregate::drop_before(std::int64_t day) {
  erase_days_before(usage_, day);
  erase_days_before(latency_, day);
  erase_days_before(errors_, day);
}

Summary Aggregate::summary(std::int64_t first_day, std::int64_t last_day) const {
  Summary s;
  s.first_day = first_day;
  s.last_day = last_day;
  auto in_window = [&](std::int64_t day) { return day >= first_day && day <= last_day; };
  for (const auto& [key, t] : usage_) {
    const auto& [day, route, model] = key;
    if (in_window(day)) s.usage.push_back({day, route, model, t.requests, t.input, t.output, t.cached});
  }
  // Bucket counts are merged across the days before percentiles are taken, since percentiles of
  // single days cannot be combined into one for the window.
  std::map<Route, Histogram> by_route;
  for (const auto& [key, histogram] : latency_)
    if (in_window(key.first)) merge(by_route[key.second], histogram);
  s.latency = latency_of(by_route);
  std::map<int, std::int64_t> by_status;
  for (const auto& [key, n] : errors_)
    if (in_window(key.first)) by_status[key.second] += n;
  for (const auto& [status, n] : by_status) s.errors.push_back({status, n});
  return s;
}

std::vector<RouteLatency> latency_of(const std::map<Route, Histogram>& by_route) {
  std::vector<RouteLatency> out;
  for (const auto& [route, histogram] : by_route) {
    std::int64_t n = 0;
    for (const auto& [bucket, count] : histogram) n += count;
    // A route whose counts add up to zero is skipped, so percentile is never asked about an empty
    // histogram.
    if (n > 0) out.push_back({route, n, percentile(histogram, 0.50), percentile(histogram, 0.95)});
  }
  return out;
}

}  // namespace varnhold::ledger
