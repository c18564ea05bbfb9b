#pragma once
// The proxy's Prometheus metrics. Built once from the configuration, shared by every worker
// thread; each record call is safe from any thread and costs a few atomic operations once
// the series it touches exists (a series is created on first use). A disabled instance
// (`server.metrics: false`) holds nothing and every call returns at once.
//
// Label values stay few: `model` is a model named in the configuration (`llm.model` or an
// `upstreams[].models` entry) or "other"; `upstream` is an `upstreams[]` name, "default"
// (server.upstream_url) or "local" (the local model server).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace varnhold::metrics {

enum class Api : std::uint8_t { Chat, Responses, Messages, Forward };  // "chat", "responses", ...
// "local", "remote", "bypass", "cache" (answered from the response cache); "none" for a request
// refused before it had a route (a body that cannot be read or is too large, a local-only request
// that fits nowhere).
enum class Route : std::uint8_t { Local, Remote, Bypass, Cache, None };
enum class UpstreamError : std::uint8_t { Connect, Timeout, Body, Status };
enum class Gauge : std::uint8_t {
  ClientConnections,        // varnhold_client_connections
  ActiveStreams,            // varnhold_active_streams
  IdleUpstreamConnections,  // varnhold_idle_upstream_connections
  LocalModelUp,             // varnhold_local_model_up: 1 while the local model is marked up
  LocalInFlight,            // varnhold_local_in_flight: requests in flight to the local model
};

std::string_view label(Api api);
std::string_view label(Route route);
std::string_view label(UpstreamError kind);

// `code` of a request that got no status at all (the client went away first).
inline constexpr std::string_view kNoAnswer = "none";
inline constexpr std::string_view kOtherModel = "other";
inline constexpr std::string_view kDefaultUpstream = "default";
inline constexpr std::string_view kLocalUpstream = "local";

class Metrics {
 public:
  explicit Metrics(const config::Config& config);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // False with `server.metrics: false`: nothing is counted and /metrics is not served.
  bool enabled() const noexcept { return state_ != nullptr; }

  // varnhold_requests_total: one finished request; `status` is the one sent to the client
  // (its class "1xx".."5xx" is the `code` label), nothing when none was sent ("none").
  void count_request(Api api, Route route, std::string_view model, std::optional<unsigned> status);
  // varnhold_tokens_total, direction "input" and "output".
  void count_tokens(Api api, Route route, std::string_view model, std::uint64_t input, std::uint64_t output);
  // varnhold_request_duration_seconds: from the request's arrival to its last byte sent.
  void observe_duration(Api api, Route route, double seconds);
  // varnhold_time_to_first_byte_seconds: from the request's arrival to the first body byte sent.
  void observe_time_to_first_byte(Api api, Route route, double seconds);
  // varnhold_upstream_errors_total; `upstream` is an entry name, kDefaultUpstream or
  // kLocalUpstream (any other name counts as "default").
  void count_upstream_error(std::string_view upstream, UpstreamError kind);
  void count_retry();     // varnhold_retries_total: a request sent once more to the same upstream
  void count_fallback();  // varnhold_fallbacks_total: a request sent on to the next target after a failure
  // varnhold_local_diverted_total{reason}: a request the classifier sent local that went remote;
  // `reason` is "down", "busy" or "failed".
  void count_diversion(std::string_view reason);
  // varnhold_tool_output_bytes_saved_total: bytes of tool outputs shortened for local requests.
  void count_tool_output_bytes_saved(std::uint64_t bytes);
  void add(Gauge gauge, double delta);
  void set(Gauge gauge, double value);

  // The label a model or an upstream name is counted under.
  std::string_view model_label(std::string_view model) const;
  std::string_view upstream_label(std::string_view upstream) const;

  // Every series in the Prometheus text exposition format (version 0.0.4); empty when disabled.
  std::string render() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Content-Type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace varnhold::metrics
