/*
 * Decides whether a failed attempt is sent again and after what wait. answer_failure and
 * transfer_failure reduce an attempt to a Failure; retry_wait weighs it against the policy and
 * picks the upstream's advice or a backoff; wait_before_retry then sleeps. The clock reading and
 * the jitter are passed in by the caller, so the same input gives the same decision.
 */
#include "proxy/retry.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <random>
#include <string_view>

#include "base/ascii.hpp"

namespace varnhold::proxy {

RetryPolicy RetryPolicy::from(const config::ServerConfig& server) {
  // Limits the cap to 365 days, 31,536,000 s. Without it a huge configured value would overflow in
  // the cast or in the multiplication by 1000.
  const auto cap_secs = std::min<std::uint64_t>(server.max_retry_wait_secs, 86'400ULL * 365);
  return RetryPolicy{server.retries, server.retry_on_status,
                     std::chrono::milliseconds(static_cast<std::int64_t>(cap_secs) * 1000)};
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first field of that name wins, whatever its case. The pointer leads into `headers` and is
// valid only as long as they are.
const std::string* header_value(const upstream::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (base::iequals(field, name)) return &value;
  return nullptr;
}

// A non-negative decimal number, whole or with a fraction; nothing otherwise.
std::optional<double> non_negative_number(std::string_view text) {
  text = trimmed(text);
  // The leading digit rules out what from_chars would accept on its own, such as "-1", "inf" and
  // "nan"; ".5" is refused as well.
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The number must use up the whole text: "120s" is refused, and so is "1e3", because the fixed
  // format stops at the "e".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Milliseconds from a count of `unit_ms`, saturating far beyond any cap.
std::chrono::milliseconds from_count(double count, double unit_ms) {
  // Rounds up, so a wait is never shorter than asked: 1.2 ms becomes 2. The limit of 1e15 comes
  // before the cast, which is undefined for a double that does not fit.
  const double ms = std::ceil(count * unit_ms);
  return std::chrono::milliseconds(ms >= 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(ms));
}

// Checks digits only; the width is set by the caller's substr.
std::optional<int> two_or_four_digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view text) {
  text = trimmed(text);
  // The length is tested first, since the checks after it index fixed positions. The weekday's
  // name is not compared with the date.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto day = two_or_four_digits(text.substr(5, 2));
  const auto year = two_or_four_digits(text.substr(12, 4));
  const auto hour = two_or_four_digits(text.substr(17, 2));
  const auto minute = two_or_four_digits(text.substr(20, 2));
  const auto second = two_or_four_digits(text.substr(23, 2));
  // Second 60 is let through for leap seconds; 23:59:60 becomes midnight of the next day in the
  // sum below.
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have. Converting 31 Feb 1995 to sys_days would silently give 3
  // March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after(const upstream::Headers& headers,
                                                     std::chrono::system_clock::time_point now) {
  if (const auto* ms = header_value(headers, "retry-after-ms"))
    if (auto count = non_negative_number(*ms)) return from_count(*count, 1);
  const auto* value = header_value(headers, "retry-after");
  if (value == nullptr) return std::nullopt;
  if (auto seconds = non_negative_number(*value)) return from_count(*seconds, 1000);
  if (auto when = http_date(*value)) {
    // Zero is still advice: retry_wait then retries at once instead of falling back to its own
    // backoff.
    if (*when <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(*when - now);
  }
  return std::nullopt;
}

Failure answer_failure(unsigned status, const upstream::Headers& headers, std::chrono::system_clock::time_point now) {
  return Failure{status, false, retry_after(headers, now), upstream::status_line(status)};
}

// A break in the body, a cancellation or another error leaves `unreachable` false and the status
// empty, which retryable answers with no.
Failure transfer_failure(const upstream::Error& error) {
  return Failure{std::nullopt, (error.connect || error.timeout) && !error.body && !error.cancelled, std::nullopt,
                 upstream::error_chain(error)};
}

bool retried_status(std::span<const std::uint16_t> on_status, unsigned status) {
  return std::find(on_status.begin(), on_status.end(), status) != on_status.end();
}

bool retryable(const RetryPolicy& policy, const Failure& failure) {
  if (failure.unreachable) return true;
  return failure.status && retried_status(policy.on_status, *failure.status);
}

std::chrono::milliseconds backoff(unsigned retry, double jitter) {
  // Retry 3 doubles twice, 250 to 1000 ms, and a jitter of 0.5 adds 250 for 1250 ms. The limit of
  // 30 keeps the shift in range, and retry 0 is treated as the first.
  const unsigned doublings = std::min(retry == 0 ? 0u : retry - 1, 30u);
  const double base = 250.0 * static_cast<double>(1ULL << doublings);
  return from_count(base + base * 0.5 * std::clamp(jitter, 0.0, 1.0), 1);
}

std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, const Failure& failure, unsigned retry,
                                                    double jitter) {
  // Retries are numbered from 1: with `retries` at 2, numbers 1 and 2 may go and 3 gets nothing.
  if (retry == 0 || retry > policy.retries || !retryable(policy, failure)) return std::nullopt;
  if (failure.advised) {
    if (*failure.advised > policy.max_wait) return std::nullopt;
    return *failure.advised;
  }
  // The cap applies after the jitter. With a cap of 30,000 ms, retry 8 starts at 32,000 and waits
  // 30,000.
  return std::min(backoff(retry, jitter), policy.max_wait);
}

double jitter_sample() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

boost::asio::awaitable<bool> wait_before_retry(const std::shared_ptr<http::ClientGone>& gone,
                                               std::chrono::milliseconds wait) {
  if (gone->gone()) co_return false;
  // Declared before the subscription whose callback refers to it, so it is destroyed after it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  // The transport raises the signal on the request's own executor: the timer is never touched from two threads.
  http::GoneSubscription cancel_on_gone(gone, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  // A cancelled wait arrives in `ec` instead of as an exception. The result asks the signal, not
  // `ec`, so a client that leaves just as the timer expires still counts as gone.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !gone->gone();
}

}  // namespace varnhold::proxy
