#include "dashboard/dashboard.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "dashboard/assets.hpp"

namespace varnhold::dashboard {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::string_view kPrefix = "/dashboard";
constexpr std::string_view kJson = "application/json";

// Scripts and styles from this page's own files only; data reaches the page by fetch alone.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Answer answer(unsigned status, std::string_view content_type, std::string body) {
  Answer a{status, std::string(content_type), std::move(body), {}};
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

Answer json_error(unsigned status, std::string_view code, std::string_view message) {
  rapidjson::StringBuffer out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("error");
  w.StartObject();
  w.Key("code");
  w.String(code.data(), static_cast<rapidjson::SizeType>(code.size()));
  w.Key("message");
  w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  w.EndObject();
  return answer(status, kJson, out.GetString());
}

void string(JsonWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

std::string iso_day(std::int64_t day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string_view history_name(History h) {
  switch (h) {
    case History::ledger:
      return "ledger";
    case History::memory:
      return "memory";
    case History::unavailable:
      return "unavailable";
  }
  return "memory";
}

// --- query string ------------------------------------------------------------------------

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component; nullopt for a broken escape.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct BadParameter {
  std::string message;
};

// The whole number given for `key` in the query, clamped to [min, max]; `fallback` when the key
// is absent. Throws BadParameter for anything but an optionally signed run of digits, a broken
// escape, or a key given twice.
int number_param(std::string_view query, std::string_view key, int min, int max, int fallback) {
  std::optional<std::string> found;
  auto bad = [&](std::string_view why) {
    return BadParameter{fmt::format("{} {}: give a whole number from {} to {}", key, why, min, max)};
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto name = decode(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (found) throw bad("is given more than once");
    const auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) throw bad("has a broken %-escape");
    found = *value;
  }
  if (!found) return fallback;
  std::string_view digits = *found;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    throw bad("is not a number");
  // Saturates: a huge number is only far out of range.
  long long v = 0;
  for (const char c : digits) v = std::min<long long>(v * 10 + (c - '0'), std::numeric_limits<int>::max());
  return std::clamp(static_cast<int>(negative ? -v : v), min, max);
}

// --- endpoints ---------------------------------------------------------------------------

Answer summary_answer(std::string_view query, const Source& source, std::int64_t now_ms) {
  const int days = number_param(query, "days", 1, 365, 30);
  const ledger::Summary s = source.summary(days, now_ms);
  rapidjson::StringBuffer out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("history");
  string(w, history_name(source.history()));
  w.Key("days");
  w.Int(days);
  w.Key("first_day");
  string(w, iso_day(s.first_day));
  w.Key("last_day");
  string(w, iso_day(s.last_day));
  w.Key("since");
  if (const auto since = source.since_ms())
    w.Int64(*since);
  else
    w.Null();
  w.Key("dropped_rows");
  w.Uint64(source.dropped_rows());
  w.Key("usage");
  w.StartArray();
  for (const auto& u : s.usage) {
    w.StartObject();
    w.Key("day");
    string(w, iso_day(u.day));
    w.Key("route");
    string(w, ledger::name(u.route));
    w.Key("model");
    string(w, u.model);
    w.Key("requests");
    w.Int64(u.requests);
    w.Key("input_tokens");
    w.Int64(u.input_tokens);
    w.Key("output_tokens");
    w.Int64(u.output_tokens);
    w.Key("cached_tokens");
    w.Int64(u.cached_tokens);
    w.EndObject();
  }
  w.EndArray();
  w.Key("latency");
  w.StartArray();
  for (const auto& l : s.latency) {
    w.StartObject();
    w.Key("route");
    string(w, ledger::name(l.route));
    w.Key("requests");
    w.Int64(l.requests);
    w.Key("p50_ms");
    w.Int64(l.p50_ms);
    w.Key("p95_ms");
    w.Int64(l.p95_ms);
    w.EndObject();
  }
  w.EndArray();
  w.Key("errors");
  w.StartArray();
  for (const auto& e : s.errors) {
    w.StartObject();
    w.Key("status");
    w.Int(e.status);
    w.Key("requests");
    w.Int64(e.requests);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return answer(200, kJson, out.GetString());
}

Answer recent_answer(std::string_view query, const Source& source) {
  const int limit = number_param(query, "limit", 1, 1000, 100);
  const auto rows = source.recent(limit);
  rapidjson::StringBuffer out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("history");
  string(w, history_name(source.history()));
  w.Key("requests");
  w.StartArray();
  for (const auto& r : rows) {
    w.StartObject();
    w.Key("time");
    w.Int64(r.time_ms);
    w.Key("api");
    string(w, ledger::name(r.api));
    w.Key("route");
    string(w, ledger::name(r.route));
    w.Key("intent");
    string(w, r.intent);
    w.Key("confidence");
    if (r.confidence && std::isfinite(*r.confidence))
      w.Double(*r.confidence);
    else
      w.Null();
    w.Key("model_asked");
    string(w, r.model_asked);
    w.Key("model_used");
    string(w, r.model_used);
    w.Key("upstream");
    string(w, r.upstream);
    w.Key("status");
    w.Int(r.status);
    w.Key("input_tokens");
    w.Int64(r.input_tokens);
    w.Key("output_tokens");
    w.Int64(r.output_tokens);
    w.Key("cached_tokens");
    w.Int64(r.cached_tokens);
    w.Key("duration_ms");
    w.Int64(r.duration_ms);
    w.Key("ttfb_ms");
    if (r.ttfb_ms)
      w.Int64(*r.ttfb_ms);
    else
      w.Null();
    w.Key("request_id");
    string(w, r.request_id);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return answer(200, kJson, out.GetString());
}

Answer file_answer(std::string_view name, std::string_view content_type) {
  const auto bytes = asset(name);
  if (!bytes) return answer(404, "text/plain; charset=utf-8", "Not found\n");
  Answer a = answer(200, content_type, std::string(*bytes));
  if (name == "page.html") {
    a.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
  }
  return a;
}

}  // namespace

bool is_dashboard_path(std::string_view path_and_query) noexcept {
  const std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  return path.starts_with(kPrefix) && (path.size() == kPrefix.size() || path[kPrefix.size()] == '/');
}

Answer handle(std::string_view path_and_query, const Source& source, std::int64_t now_ms) {
  const auto q = path_and_query.find('?');
  const std::string_view path = path_and_query.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : path_and_query.substr(q + 1);
  try {
    if (path == "/dashboard" || path == "/dashboard/")
      return file_answer("page.html", "text/html; charset=utf-8");
    if (path == "/dashboard/app.js") return file_answer("app.js", "text/javascript; charset=utf-8");
    if (path == "/dashboard/app.css") return file_answer("app.css", "text/css; charset=utf-8");
    if (path == "/dashboard/icon.svg") return file_answer("icon.svg", "image/svg+xml");
    if (path == "/dashboard/api/summary") return summary_answer(query, source, now_ms);
    if (path == "/dashboard/api/recent") return recent_answer(query, source);
  } catch (const BadParameter& e) {
    return json_error(400, "INVALID_PARAMETER", e.message);
  } catch (const std::exception& e) {
    return json_error(500, "LEDGER_ERROR", fmt::format("Usage figures could not be read: {}", e.what()));
  }
  if (path.starts_with("/dashboard/api/")) return json_error(404, "NOT_FOUND", "No such dashboard endpoint");
  return answer(404, "text/plain; charset=utf-8", "Not found\n");
}

}  // namespace varnhold::dashboard
