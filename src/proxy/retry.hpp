#pragma once
// When a failed remote request is sent again to the same upstream: which failures qualify,
// how long to wait first (exponential backoff with jitter, or the upstream's own advice in
// "retry-after" / "retry-after-ms"), and the wait itself, which the client's departure ends.
// Everything but jitter_sample and wait_before_retry is pure.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

struct RetryPolicy {
  unsigned retries = 0;                 // sends after the first, per upstream
  std::vector<std::uint16_t> on_status;  // answers that count as failures worth another try
  std::chrono::milliseconds max_wait{30'000};

  static RetryPolicy from(const config::ServerConfig& server);
};

// One failed attempt, as far as deciding what comes next goes.
struct Failure {
  std::optional<unsigned> status;  // the upstream answered with this status
  bool unreachable = false;        // a connect failure or a time-out before the answer began
  std::optional<std::chrono::milliseconds> advised;  // the upstream's "retry-after"
  std::string text;                                  // for log lines; never holds a credential
};

// An answer's failure: its status, its advice read at `now`.
Failure answer_failure(unsigned status, const upstream::Headers& headers, std::chrono::system_clock::time_point now);
// A transfer that failed before its answer began (not one the client cancelled).
Failure transfer_failure(const upstream::Error& error);

// A failure worth another try, here or on a fallback: a status of the policy's list, or an
// unreachable upstream.
bool retryable(const RetryPolicy& policy, const Failure& failure);
// Whether an answer of `status` is such a failure (`on_status`: the policy's list).
bool retried_status(std::span<const std::uint16_t> on_status, unsigned status);

// "retry-after-ms" (milliseconds) when valid, else "retry-after" as seconds or as an HTTP date
// (IMF-fixdate, compared with `now`; a date passed is no wait). Nothing when neither is usable.
std::optional<std::chrono::milliseconds> retry_after(const upstream::Headers& headers,
                                                     std::chrono::system_clock::time_point now);

// The backoff before retry number `retry` (1 for the first): 250 ms, doubled for each retry
// after, plus up to half of that again as jitter (`jitter` in [0, 1)).
std::chrono::milliseconds backoff(unsigned retry, double jitter);

// The wait before retry number `retry` after `failure`; nothing when no retry is made: none is
// left, the failure does not qualify, or the upstream asked for a longer wait than the policy's
// cap. A backoff of Varnhold's own is cut to the cap instead.
std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, const Failure& failure, unsigned retry,
                                                    double jitter);

// A number in [0, 1) for the jitter, from a per-thread generator.
double jitter_sample();

// Waits `wait` on the calling coroutine's executor without holding up anything else on it.
// False when the client went away before or during the wait (which then ends at once).
boost::asio::awaitable<bool> wait_before_retry(const std::shared_ptr<http::ClientGone>& gone,
                                               std::chrono::milliseconds wait);

}  // namespace varnhold::proxy
