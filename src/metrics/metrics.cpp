/*
 * Counts proxy traffic as Prometheus series and renders them as text. One State object holds the
 * registry, the label tables and arrays of cached metric pointers; a disabled instance has no
 * State, and each recording call checks for that first. A recording call turns its labels into
 * small integers, combines them into a slot number, and lets Series fetch or create the metric in
 * that slot. Model and upstream names from outside the configuration collapse into one table
 * entry, so the slot arrays can be sized once at construction. Rendering collects the registry and
 * does not touch the slots.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace varnhold::metrics {

namespace {

// These counts must equal the number of enumerators in Api, Route and UpstreamError. They size the
// slot arrays and act as multipliers in slot numbers: with a sixth route and kRoutes still 5, api
// 0 with route 5 would share slot 5 with api 1 and route 0.
constexpr std::size_t kApis = 4;
constexpr std::size_t kRoutes = 5;
constexpr std::size_t kErrorKinds = 4;
constexpr std::array<std::string_view, 6> kCodes = {"1xx", "2xx", "3xx", "4xx", "5xx", kNoAnswer};
constexpr std::array<std::string_view, 2> kDirections = {"input", "output"};

// 1 ms to 2 min, about three buckets per decade.
const prometheus::Histogram::BucketBoundaries kSecondsBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// Position in kCodes: 404 / 100 is 4, less 1 gives 3, "4xx". No status takes the last entry. The
// clamp keeps odd values inside the table, so 0 counts as "1xx" and 700 as "5xx".
std::size_t code_index(std::optional<unsigned> status) {
  if (!status) return kCodes.size() - 1;
  return std::clamp(*status / 100, 1u, 5u) - 1;
}

// The transparent hash, together with std::equal_to<>, lets the map be searched by string_view
// without building a std::string on each recording call.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Label value -> index, for a fixed set of values; unknown values map to `fallback`.
class LabelIndex {
 public:
  // A repeated value keeps its first index, so a model listed under two upstreams shares one
  // label. The size of values_ is read before the append, which makes it the index of the new
  // entry.
  void add(std::string_view value) {
    if (!index_.contains(value)) {
      index_.emplace(value, values_.size());
      values_.emplace_back(value);
    }
  }
  std::size_t find(std::string_view value, std::size_t fallback) const {
    auto it = index_.find(value);
    return it == index_.end() ? fallback : it->second;
  }
  std::size_t size() const { return values_.size(); }
  const std::string& value(std::size_t index) const { return values_[index]; }

 private:
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
  std::vector<std::string> values_;
};

// The series of one family, one slot per combination of label values, created on first use.
// Family::Add returns the existing series for labels it already holds, so two threads
// creating the same series at once end up with the same one.
template <class Metric>
class Series {
 public:
  Series(prometheus::Family<Metric>& family, std::size_t slots)
      : family_(family), slots_(std::make_unique<std::atomic<Metric*>[]>(slots)) {}

  // Fast path is one atomic load. The labels are built only when the slot is still empty, so
  // `make_labels` must describe exactly the combination that `slot` encodes, or later callers
  // would count into the wrong series. The release store pairs with the acquire load, so a thread
  // that sees the pointer also sees the constructed metric. There is no bounds check on `slot`.
  template <class MakeLabels, class... Args>
  Metric& at(std::size_t slot, MakeLabels make_labels, const Args&... args) {
    Metric* metric = slots_[slot].load(std::memory_order_acquire);
    if (metric == nullptr) {
      metric = &family_.Add(make_labels(), args...);
      slots_[slot].store(metric, std::memory_order_release);
    }
    return *metric;
  }

 private:
  prometheus::Family<Metric>& family_;
  std::unique_ptr<std::atomic<Metric*>[]> slots_;
};

}  // namespace

// The name tables in the three overloads are indexed by enumerator value, so their order must
// follow the enum declarations.
std::string_view label(Api api) {
  static constexpr std::array<std::string_view, kApis> kNames = {"chat", "responses", "messages", "forward"};
  return kNames[static_cast<std::size_t>(api)];
}

std::string_view label(Route route) {
  static constexpr std::array<std::string_view, kRoutes> kNames = {"local", "remote", "bypass", "cache", "none"};
  return kNames[static_cast<std::size_t>(route)];
}

std::string_view label(UpstreamError kind) {
  static constexpr std::array<std::string_view, kErrorKinds> kNames = {"connect", "timeout", "body", "status"};
  return kNames[static_cast<std::size_t>(kind)];
}

struct Metrics::State {
  explicit State(const config::Config& config);

  // An unknown model falls back to the last index: with the table "a", "b", "other", the name "c"
  // gives 2.
  std::size_t model_index(std::string_view model) const { return models.find(model, models.size() - 1); }
  // Row-major number below kApis * kRoutes: Messages (2) with Bypass (2) gives 2 * 5 + 2 = 12.
  std::size_t api_route(Api api, Route route) const {
    return static_cast<std::size_t>(api) * kRoutes + static_cast<std::size_t>(route);
  }
  prometheus::Labels request_labels(Api api, Route route, std::size_t model) const {
    return {{"api", std::string(label(api))}, {"route", std::string(label(route))}, {"model", models.value(model)}};
  }
  // Both histogram families share this path; the bucket boundaries are used only when a series is
  // first created.
  prometheus::Histogram& histogram(Series<prometheus::Histogram>& series, Api api, Route route) {
    return series.at(
        api_route(api, route),
        [&]() -> prometheus::Labels {
          return {{"api", std::string(label(api))}, {"route", std::string(label(route))}};
        },
        kSecondsBuckets);
  }

  // The registry first: the families and series below point into it.
  prometheus::Registry registry;
  LabelIndex models;     // configured models, then "other"
  LabelIndex upstreams;  // entry names, then "local", then "default"

  Series<prometheus::Counter> requests;
  Series<prometheus::Counter> tokens;
  Series<prometheus::Histogram> durations;
  Series<prometheus::Histogram> first_bytes;
  Series<prometheus::Counter> upstream_errors;
  prometheus::Counter& retries;
  prometheus::Counter& fallbacks;
  std::array<prometheus::Counter*, 3> diversions;  // down, busy, failed
  prometheus::Counter* tool_output_bytes_saved = nullptr;
  std::array<prometheus::Gauge*, 5> gauges;
};

namespace {

// The registry owns the family it returns, so the reference stays valid as long as the registry
// does.
prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry, const std::string& name,
                                                 const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Histogram>& histogram_family(prometheus::Registry& registry,
                                                            const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

// Adding an empty label set creates the family's single series at once, so the gauge is rendered
// from the start, before anything sets it.
prometheus::Gauge* single_gauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

LabelIndex model_labels(const config::Config& config) {
  LabelIndex models;
  models.add(config.llm.model);
  for (const config::UpstreamConfig& upstream : config.upstreams) {
    for (const std::string& model : upstream.models) models.add(model);
  }
  models.add(kOtherModel);
  return models;
}

LabelIndex upstream_labels(const config::Config& config) {
  LabelIndex upstreams;
  for (const config::UpstreamConfig& upstream : config.upstreams) upstreams.add(upstream.name);
  upstreams.add(kLocalUpstream);
  upstreams.add(kDefaultUpstream);
  return upstreams;
}

}  // namespace

// Members are initialised in declaration order, whatever the order of this list. The registry must
// come before the families registered in it, and both label tables before the slot counts that
// call their size(). The gauges are listed in the order of the Gauge enumerators, which index the
// array.
Metrics::State::State(const config::Config& config)
    : models(model_labels(config)),
      upstreams(upstream_labels(config)),
      requests(counter_family(registry, "varnhold_requests_total", "Requests answered, by API, route, model and status class"),
               kApis * kRoutes * models.size() * kCodes.size()),
      tokens(counter_family(registry, "varnhold_tokens_total", "Tokens counted, by API, route, model and direction"),
             kApis * kRoutes * models.size() * kDirections.size()),
      durations(histogram_family(registry, "varnhold_request_duration_seconds",
                          "Time from a request's arrival to the last byte of its answer"),
                kApis * kRoutes),
      first_bytes(histogram_family(registry, "varnhold_time_to_first_byte_seconds",
                            "Time from a request's arrival to the first byte of its answer body"),
                  kApis * kRoutes),
      upstream_errors(counter_family(registry, "varnhold_upstream_errors_total",
                              "Failed upstream transfers, by upstream and kind of failure"),
                      upstreams.size() * kErrorKinds),
      retries(counter_family(registry, "varnhold_retries_total", "Upstream requests sent once more on a new connection")
                  .Add({})),
      fallbacks(counter_family(registry, "varnhold_fallbacks_total", "Local requests answered by a remote upstream instead")
                    .Add({})),
      diversions{},
      gauges{single_gauge(registry, "varnhold_client_connections", "Open client connections"),
             single_gauge(registry, "varnhold_active_streams", "Streamed answers in progress"),
             single_gauge(registry, "varnhold_idle_upstream_connections", "Idle pooled connections to upstreams"),
             single_gauge(registry, "varnhold_local_model_up", "1 while the local model server is marked up"),
             single_gauge(registry, "varnhold_local_in_flight", "Requests in flight to the local model server")} {
  auto& diverted = counter_family(registry, "varnhold_local_diverted_total",
                                  "Requests the classifier sent local that went remote, by reason");
  const char* reasons[] = {"down", "busy", "failed"};
  // All three reasons are created up front, so they are rendered as 0 before the first diversion.
  // Their order is the one count_diversion indexes by.
  for (std::size_t i = 0; i < diversions.size(); ++i) diversions[i] = &diverted.Add({{"reason", reasons[i]}});
  // A new gauge reads 0, which would report the local model as down until the first set call.
  gauges[static_cast<std::size_t>(Gauge::LocalModelUp)]->Set(1);
  tool_output_bytes_saved = &counter_family(registry, "varnhold_tool_output_bytes_saved_total",
                                            "Bytes of tool outputs shortened so that local requests fit")
                                 .Add({});
}

// A null state_ is what marks the instance as disabled; no registry or slot array is allocated
// then.
Metrics::Metrics(const config::Config& config)
    : state_(config.server.metrics ? std::make_unique<State>(config) : nullptr) {}

// Defined here because State is incomplete in the header, and the unique_ptr needs the full type
// to delete it.
Metrics::~Metrics() = default;

void Metrics::count_request(Api api, Route route, std::string_view model, std::optional<unsigned> status) {
  if (!state_) return;
  State& s = *state_;
  const std::size_t m = s.model_index(model);
  const std::size_t code = code_index(status);
  // Mixed-radix number over API and route, model, then code. With 3 models, Chat and Remote give
  // 1; model 2 and status 200 (code 1) give (1 * 3 + 2) * 6 + 1 = 31. The factors must match the
  // slot count given to `requests` in the constructor.
  const std::size_t slot = (s.api_route(api, route) * s.models.size() + m) * kCodes.size() + code;
  s.requests
      .at(slot,
          [&] {
            auto labels = s.request_labels(api, route, m);
            labels.emplace("code", kCodes[code]);
            return labels;
          })
      .Increment();
}

void Metrics::count_tokens(Api api, Route route, std::string_view model, std::uint64_t input,
                           std::uint64_t output) {
  if (!state_) return;
  State& s = *state_;
  const std::size_t m = s.model_index(model);
  const std::size_t base = (s.api_route(api, route) * s.models.size() + m) * kDirections.size();
  const std::uint64_t counts[] = {input, output};
  for (std::size_t direction = 0; direction < kDirections.size(); ++direction) {
    // A zero count is skipped before at(), so it does not create a series that has nothing to
    // show.
    if (counts[direction] == 0) continue;
    s.tokens
        .at(base + direction,
            [&] {
              auto labels = s.request_labels(api, route, m);
              labels.emplace("direction", kDirections[direction]);
              return labels;
            })
        .Increment(static_cast<double>(counts[direction]));
  }
}

void Metrics::observe_duration(Api api, Route route, double seconds) {
  if (state_) state_->histogram(state_->durations, api, route).Observe(seconds);
}

void Metrics::observe_time_to_first_byte(Api api, Route route, double seconds) {
  if (state_) state_->histogram(state_->first_bytes, api, route).Observe(seconds);
}

void Metrics::count_upstream_error(std::string_view upstream, UpstreamError kind) {
  if (!state_) return;
  State& s = *state_;
  // Names missing from the table take its last index, which keeps the slot below upstreams.size()
  // * kErrorKinds.
  const std::size_t u = s.upstreams.find(upstream, s.upstreams.size() - 1);
  s.upstream_errors
      .at(u * kErrorKinds + static_cast<std::size_t>(kind),
          [&]() -> prometheus::Labels {
            return {{"upstream", s.upstreams.value(u)}, {"kind", std::string(label(kind))}};
          })
      .Increment();
}

void Metrics::count_retry() {
  if (state_) state_->retries.Increment();
}

void Metrics::count_fallback() {
  if (state_) state_->fallbacks.Increment();
}

void Metrics::count_diversion(std::string_view reason) {
  if (!state_) return;
  // Any reason other than "down" or "busy" lands on "failed", so the index stays within the three
  // counters.
  const std::size_t index = reason == "down" ? 0 : reason == "busy" ? 1 : 2;
  state_->diversions[index]->Increment();
}

void Metrics::count_tool_output_bytes_saved(std::uint64_t bytes) {
  if (state_) state_->tool_output_bytes_saved->Increment(static_cast<double>(bytes));
}

void Metrics::add(Gauge gauge, double delta) {
  if (state_) state_->gauges[static_cast<std::size_t>(gauge)]->Increment(delta);
}

void Metrics::set(Gauge gauge, double value) {
  if (state_) state_->gauges[static_cast<std::size_t>(gauge)]->Set(value);
}

// The view points into the label table, so it is valid only as long as this Metrics object; a
// disabled instance returns the constant instead, even for configured models.
std::string_view Metrics::model_label(std::string_view model) const {
  if (!state_) return kOtherModel;
  return state_->models.value(state_->model_index(model));
}

std::string_view Metrics::upstream_label(std::string_view upstream) const {
  if (!state_) return kDefaultUpstream;
  return state_->upstreams.value(state_->upstreams.find(upstream, state_->upstreams.size() - 1));
}

// Labelled series that no call has used yet are absent from the text, since they enter the
// registry on first use.
std::string Metrics::render() const {
  if (!state_) return {};
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, state_->registry.Collect());
  return std::move(out).str();
}

}  // namespace varnhold::metrics
