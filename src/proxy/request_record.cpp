#include "proxy/request_record.hpp"

#include <charconv>
#include <iterator>
#include <utility>

#include "base/clock.hpp"

namespace varnhold::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// The three enumerations list the same APIs and routes in the same order.
static_assert(static_cast<int>(ledger::Api::forward) == static_cast<int>(metrics::Api::Forward));
static_assert(static_cast<int>(ledger::Route::bypass) == static_cast<int>(metrics::Route::Bypass) &&
              static_cast<int>(ledger::Route::cache) == static_cast<int>(metrics::Route::Cache));
static_assert(static_cast<int>(Target::Local) == static_cast<int>(ledger::Route::local) &&
              static_cast<int>(Target::Remote) == static_cast<int>(ledger::Route::remote) &&
              static_cast<int>(Target::Bypass) == static_cast<int>(ledger::Route::bypass));

metrics::Api metrics_api(ledger::Api api) { return static_cast<metrics::Api>(api); }
metrics::Route metrics_route(ledger::Route route) { return static_cast<metrics::Route>(route); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::int64_t milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Token counts saturate, as the statistics' do.
void add_to(std::int64_t& total, std::uint64_t n) {
  const auto room = static_cast<std::uint64_t>(INT64_MAX - total);
  total = n >= room ? INT64_MAX : total + static_cast<std::int64_t>(n);
}

}  // namespace

RequestRecord::RequestRecord(std::shared_ptr<Observers> observers, std::string request_id, ledger::Api api)
    : observers_(std::move(observers)), start_(Clock::now()) {
  row_.time_ms = ledger::now_ms();
  row_.api = api;
  row_.request_id = std::move(request_id);
}

RequestRecord::RequestRecord(RequestRecord&& other) noexcept
    : observers_(std::move(other.observers_)),
      row_(std::move(other.row_)),
      start_(other.start_),
      first_byte_(other.first_byte_),
      routed_(other.routed_),
      relaying_(std::exchange(other.relaying_, false)),
      done_(other.done_),
      rule_(other.rule_),
      gate_(std::move(other.gate_)),
      principal_(std::move(other.principal_)),
      cache_(std::move(other.cache_)) {}

RequestRecord::~RequestRecord() {
  if (relaying_ && observers_) observers_->metrics.add(metrics::Gauge::ActiveStreams, -1);
}

void RequestRecord::classified(std::string_view intent, float confidence) {
  row_.intent = intent;
  // The double the float's shortest decimal form names (0.8f is 0.8, not 0.800000011920929).
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), confidence);
  double value = confidence;
  std::from_chars(std::begin(text), written.ptr, value);
  row_.confidence = value;
}

void RequestRecord::sent_to(Target target, std::string model, std::string_view upstream) {
  row_.route = static_cast<ledger::Route>(target);
  row_.model_used = std::move(model);
  row_.upstream = upstream;
  routed_ = true;
}

void RequestRecord::served_from_cache(std::string model) {
  row_.route = ledger::Route::cache;
  row_.model_used = std::move(model);
  row_.upstream = "cache";
  routed_ = true;
}

void RequestRecord::add_tokens(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  add_to(row_.input_tokens, input);
  add_to(row_.output_tokens, output);
  add_to(row_.cached_tokens, cached);
}

void RequestRecord::upstream_failed(const upstream::Error& error) {
  if (!active() || error.cancelled) return;
  const auto kind = error.connect   ? metrics::UpstreamError::Connect
                    : error.timeout ? metrics::UpstreamError::Timeout
                                    : metrics::UpstreamError::Body;
  observers_->metrics.count_upstream_error(row_.upstream, kind);
}

void RequestRecord::upstream_answered(unsigned status) {
  if (active() && status >= 400) observers_->metrics.count_upstream_error(row_.upstream, metrics::UpstreamError::Status);
}

void RequestRecord::fell_back() {
  if (active()) observers_->metrics.count_fallback();
}

void RequestRecord::retried() {
  if (active()) observers_->metrics.count_retry();
}

void RequestRecord::relaying() {
  if (!observers_ || relaying_) return;
  relaying_ = true;
  observers_->metrics.add(metrics::Gauge::ActiveStreams, 1);
}

void RequestRecord::finish(std::optional<unsigned> status) {
  if (!active()) return;
  done_ = true;
  if (!routed_) {
    // Refused before it had a route: counted in the metrics only, since the ledger and the
    // daily totals keep answers of a route.
    Observers& o = *observers_;
    o.metrics.count_request(metrics_api(row_.api), metrics::Route::None,
                            o.metrics.model_label(row_.model_asked), status);
    return;
  }
  const auto now = Clock::now();
  row_.status = status ? static_cast<int>(*status) : 0;
  row_.duration_ms = milliseconds(now - start_);
  // A whole answer's head and body go to the transport at once.
  const auto first = first_byte_ ? first_byte_ : (status ? std::optional(now) : std::nullopt);
  if (first) row_.ttfb_ms = milliseconds(*first - start_);

  if (gate_ && principal_ && (row_.input_tokens > 0 || row_.output_tokens > 0))
    gate_->add_tokens(*principal_, static_cast<std::uint64_t>(row_.input_tokens),
                      static_cast<std::uint64_t>(row_.output_tokens), std::chrono::system_clock::now());
  Observers& o = *observers_;
  if (o.metrics.enabled()) {
    const auto api = metrics_api(row_.api);
    const auto route = metrics_route(row_.route);
    const std::string_view model = o.metrics.model_label(ledger::counted_model(row_));
    o.metrics.count_request(api, route, model, status);
    o.metrics.count_tokens(api, route, model, static_cast<std::uint64_t>(row_.input_tokens),
                           static_cast<std::uint64_t>(row_.output_tokens));
    o.metrics.observe_duration(api, route, seconds(now - start_));
    if (first) o.metrics.observe_time_to_first_byte(api, route, seconds(*first - start_));
  }
  o.totals.add(row_);
  if (o.ledger) {
    o.recent.push(row_);
    o.ledger->record(std::move(row_));
  } else {
    o.recent.push(std::move(row_));
  }
}

void RequestRecord::cancelled() {
  if (!active()) return;
  const std::string_view model = row_.model_asked.empty() ? std::string_view("-") : row_.model_asked;
  log::info(log::kServer, fields(std::nullopt), "Request cancelled by client (api={} model={} elapsed={:.1f}s)",
            ledger::name(row_.api), model, base::elapsed_seconds(start_));
  finish(std::nullopt);
}

void RequestRecord::relay_dropped(bool client_gone, bool body_pulled, unsigned status) {
  if (client_gone)
    cancelled();
  else
    finish(body_pulled ? std::nullopt : std::optional(status));
}

log::RequestFields RequestRecord::fields() const {
  log::RequestFields f;
  f.request_id = row_.request_id;
  if (observers_ == nullptr) return f;
  f.api = ledger::name(row_.api);
  if (routed_) f.route = ledger::name(row_.route);
  f.model = ledger::counted_model(row_);
  f.intent = row_.intent;
  f.confidence = row_.confidence;
  f.key = row_.key_name;
  return f;
}

log::RequestFields RequestRecord::fields(std::optional<unsigned> status) const {
  log::RequestFields f = fields();
  if (observers_ == nullptr) return f;
  f.status = status;
  f.elapsed_ms = seconds(Clock::now() - start_) * 1000.0;
  return f;
}

}  // namespace varnhold::proxy
