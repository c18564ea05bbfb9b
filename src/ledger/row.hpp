#pragma once
// One answered (or failed) request as the usage ledger keeps it: who asked for what, where it
// went and what it cost. Never any message text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::ledger {

// The client API a request came in on.
enum class Api : std::uint8_t { chat, responses, messages, forward };
// Where it was answered: the local model, a remote upstream, remote on the client's demand, or
// the response cache.
enum class Route : std::uint8_t { local, remote, bypass, cache };
inline constexpr int kRouteCount = 4;

std::string_view name(Api api) noexcept;
std::string_view name(Route route) noexcept;
std::optional<Api> parse_api(std::string_view text) noexcept;
std::optional<Route> parse_route(std::string_view text) noexcept;

struct Row {
  std::int64_t time_ms = 0;  // unix milliseconds, UTC
  Api api = Api::chat;
  Route route = Route::remote;
  std::string intent;  // classifier intent, e.g. "SHELL"
  std::optional<double> confidence;
  std::string model_asked;
  std::string model_used;  // empty when nothing answered
  std::string upstream;    // upstream name (never its URL)
  int status = 0;          // HTTP status; 0 = no answer
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> ttfb_ms;
  std::string request_id;
  // Why a request the classifier sent local went remote ("down", "busy", "failed"); empty otherwise.
  std::string diverted_reason;
  // The name of the access key the request came under (auth.mode: keys); empty otherwise.
  std::string key_name;

  friend bool operator==(const Row&, const Row&) = default;
};

// The model a row counts under in the totals: the one that answered, else the one asked for.
inline const std::string& counted_model(const Row& row) noexcept {
  return row.model_used.empty() ? row.model_asked : row.model_used;
}

// Milliseconds since 1970-01-01 UTC, now.
std::int64_t now_ms() noexcept;

// Days since 1970-01-01 (UTC) of a unix time in milliseconds, rounding down.
constexpr std::int64_t day_of(std::int64_t time_ms) noexcept {
  constexpr std::int64_t kDay = 86'400'000;
  return time_ms >= 0 ? time_ms / kDay : -((-time_ms + kDay - 1) / kDay);
}

// An error in the totals: no answer at all (0) or a 4xx/5xx status.
constexpr bool is_error(int status) noexcept {
  return status == 0 || status >= 400;
}

}  // namespace varnhold::ledger
