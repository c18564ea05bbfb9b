/*
 * Turns a request path and query into a complete HTTP answer for the dashboard: its page files,
 * two JSON endpoints fed from a Source, or an error. handle() splits the target at the first '?',
 * picks the endpoint by exact path, and is the one place where exceptions become 400 or 500
 * answers. The endpoints read their parameters with number_param(), ask the Source for figures and
 * write them through JsonObject. Every answer, errors included, is built by answer(), so they all
 * carry the same base headers. Nothing is kept between calls.
 */
#include "dashboard/dashboard.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <exception>
#include <limits>
#include <type_traits>

#include "dashboard/assets.hpp"

namespace varnhold::dashboard {
namespace {

constexpr std::string_view kPrefix = "/dashboard";
constexpr std::string_view kJson = "application/json";

// Scripts and styles from this page's own files only; data reaches the page by fetch alone.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The base of every response here; callers append further headers to the result. With no-store a
// reload fetches current figures instead of a cached copy, and nosniff holds the browser to the
// content type given.
Answer answer(unsigned status, std::string_view content_type, std::string body) {
  Answer a{status, std::string(content_type), std::move(body), {}};
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return a;
}

// Writes one JSON object, a member per call; arrays hold objects written by a callback.
class JsonObject {
 public:
  // Opens the root object at once, so members can be added straight away; finish() closes it.
  JsonObject() : w_(out_) { w_.StartObject(); }

  // The length is passed along, so v needs no terminating NUL; key does need one.
  JsonObject& field(const char* key, std::string_view v) {
    w_.Key(key);
    w_.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    return *this;
  }
  // Takes integers as an exact match; without it they would convert to the double overload and 30
  // would be written as 30.0. A bool also lands here and, being unsigned, is written as 0 or 1.
  template <std::integral T>
  JsonObject& field(const char* key, T v) {
    w_.Key(key);
    if constexpr (std::is_signed_v<T>)
      w_.Int64(v);
    else
      w_.Uint64(v);
    return *this;
  }
  JsonObject& field(const char* key, double v) {
    w_.Key(key);
    if (std::isfinite(v))
      w_.Double(v);
    else
      w_.Null();  // JSON has no NaN or infinity
    return *this;
  }
  // An empty optional still writes its key, with null, so a reader finds the same members in every
  // object.
  template <class T>
  JsonObject& field(const char* key, const std::optional<T>& v) {
    if (v) return field(key, *v);
    w_.Key(key);
    w_.Null();
    return *this;
  }
  // The callback gets this same object, not a new one: the writer tracks nesting, so fields added
  // during the call land in the inner object. The callback must not call finish(), which would
  // close the wrong level.
  template <class Fill>
  JsonObject& object(const char* key, Fill fill) {
    w_.Key(key);
    w_.StartObject();
    fill(*this);
    w_.EndObject();
    return *this;
  }
  // Each item gets its own object, opened and closed here, so the callback only adds fields. No
  // items gives an empty array, not null.
  template <class Items, class Each>
  JsonObject& array(const char* key, const Items& items, Each each) {
    w_.Key(key);
    w_.StartArray();
    for (const auto& item : items) {
      w_.StartObject();
      each(*this, item);
      w_.EndObject();
    }
    w_.EndArray();
    return *this;
  }
  // To be called once, after the last member, since it closes the root object. Reading up to the
  // terminating NUL loses nothing, because the writer escapes control characters inside strings.
  std::string finish() {
    w_.EndObject();
    return out_.GetString();
  }

 private:
  // Must stay declared before w_, which is constructed on it: members are initialised in
  // declaration order.
  rapidjson::StringBuffer out_;
  rapidjson::Writer<rapidjson::StringBuffer> w_;
};

// The body has the shape {"error":{"code":"NOT_FOUND","message":"..."}}.
Answer json_error(unsigned status, std::string_view code, std::string_view message) {
  JsonObject json;
  json.object("error", [&](JsonObject& e) { e.field("code", code).field("message", message); });
  return answer(status, kJson, json.finish());
}

// Counts days from 1970-01-01: 0 gives 1970-01-01 and 19723 gives 2024-01-01.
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
  // Reached by a value that matches no case above.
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
      // Both digits must lie inside s: "%41" passes (2 < 3) and gives 'A', while "%4" stops here.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Thrown by number_param() and turned into a 400 by handle(). It does not derive from
// std::exception, so it needs its own catch clause there.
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
  // Runs through the whole query even after a match, as that is how a second occurrence of the key
  // is noticed.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto name = decode(pair.substr(0, eq));
    // Other parameters are ignored, and so is a pair whose name does not decode; a broken escape
    // is refused only in the value of key itself.
    if (!name || *name != key) continue;
    if (found) throw bad("is given more than once");
    // A key without '=' counts as having an empty value, which is refused below as not a number.
    const auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) throw bad("has a broken %-escape");
    found = *value;
  }
  if (!found) return fallback;
  std::string_view digits = *found;
  bool negative = false;
  // decode() has already turned a bare '+' into a space, so a plus sign gets here only when sent
  // as %2B.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    throw bad("is not a number");
  // Saturates: a huge number is only far out of range.
  long long v = 0;
  // v is at most 2147483647 before each step, so v * 10 + 9 fits a long long, and the result,
  // negated or not, fits an int. "99999999999" ends at 2147483647 and is then clamped to max.
  for (const char c : digits) v = std::min<long long>(v * 10 + (c - '0'), std::numeric_limits<int>::max());
  return std::clamp(static_cast<int>(negative ? -v : v), min, max);
}

// --- endpoints ---------------------------------------------------------------------------

Answer summary_answer(std::string_view query, const Source& source, std::int64_t now_ms) {
  // Out-of-range values are adjusted, not refused: days=0 reads as 1 and days=1000 as 365. The
  // answer repeats the adjusted number, so the page can tell which span it got.
  const int days = number_param(query, "days", 1, 365, 30);
  const ledger::Summary s = source.summary(days, now_ms);
  JsonObject json;
  json.field("history", history_name(source.history()))
      .field("days", days)
      .field("first_day", iso_day(s.first_day))
      .field("last_day", iso_day(s.last_day))
      .field("since", source.since_ms())
      .field("dropped_rows", source.dropped_rows());
  json.array("usage", s.usage, [](JsonObject& o, const ledger::DayUsage& u) {
    o.field("day", iso_day(u.day))
        .field("route", ledger::name(u.route))
        .field("model", u.model)
        .field("requests", u.requests)
        .field("input_tokens", u.input_tokens)
        .field("output_tokens", u.output_tokens)
        .field("cached_tokens", u.cached_tokens);
  });
  json.array("latency", s.latency, [](JsonObject& o, const ledger::RouteLatency& l) {
    o.field("route", ledger::name(l.route))
        .field("requests", l.requests)
        .field("p50_ms", l.p50_ms)
        .field("p95_ms", l.p95_ms);
  });
  json.array("errors", s.errors, [](JsonObject& o, const ledger::ErrorCount& e) {
    o.field("status", e.status).field("requests", e.requests);
  });
  return answer(200, kJson, json.finish());
}

Answer recent_answer(std::string_view query, const Source& source) {
  const int limit = number_param(query, "limit", 1, 1000, 100);
  JsonObject json;
  json.field("history", history_name(source.history()));
  // Rows are written in the order the source returns them; nothing is sorted here.
  json.array("requests", source.recent(limit), [](JsonObject& o, const ledger::Row& r) {
    o.field("time", r.time_ms)
        .field("api", ledger::name(r.api))
        .field("route", ledger::name(r.route))
        .field("intent", r.intent)
        .field("confidence", r.confidence)
        .field("model_asked", r.model_asked)
        .field("model_used", r.model_used)
        .field("upstream", r.upstream)
        .field("status", r.status)
        .field("input_tokens", r.input_tokens)
        .field("output_tokens", r.output_tokens)
        .field("cached_tokens", r.cached_tokens)
        .field("duration_ms", r.duration_ms)
        .field("ttfb_ms", r.ttfb_ms)
        .field("request_id", r.request_id);
  });
  return answer(200, kJson, json.finish());
}

Answer file_answer(std::string_view name, std::string_view content_type) {
  const auto bytes = asset(name);
  if (!bytes) return answer(404, "text/plain; charset=utf-8", "Not found\n");
  Answer a = answer(200, content_type, std::string(*bytes));
  // The policy is sent with the page because a browser applies the one of the document that loads
  // the scripts and styles.
  if (name == "page.html") {
    a.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
  }
  return a;
}

}  // namespace

bool is_dashboard_path(std::string_view path_and_query) noexcept {
  const std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
  // The character after the prefix must be '/' or absent, so "/dashboard/x" matches and
  // "/dashboards" does not. The size is compared first, which keeps the index in range.
  return path.starts_with(kPrefix) && (path.size() == kPrefix.size() || path[kPrefix.size()] == '/');
}

Answer handle(std::string_view path_and_query, const Source& source, std::int64_t now_ms) {
  const auto q = path_and_query.find('?');
  const std::string_view path = path_and_query.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : path_and_query.substr(q + 1);
  // Covers the endpoints as a whole, so an exception from the source while figures are gathered
  // becomes a JSON error and no half-written body is sent.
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
  // Unknown paths under the API get a JSON error like its other failures; the rest get plain text.
  if (path.starts_with("/dashboard/api/")) return json_error(404, "NOT_FOUND", "No such dashboard endpoint");
  return answer(404, "text/plain; charset=utf-8", "Not found\n");
}

}  // namespace varnhold::dashboard
