// The pure parts of retries and fallback chains: reading an upstream's advice, the backoff,
// the decision to retry, fall back or give up, and the chain an entry's fallbacks make.
#include <gtest/gtest.h>

#include "proxy/fallback_chain.hpp"
#include "proxy/retry.hpp"

namespace varnhold::proxy {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Sun, 06 Nov 1994 08:49:37 GMT
const auto kNow = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;

TEST(RetryTest, RetryAfterForms) {
  struct Case {
    upstream::Headers headers;
    // Empty means that no usable advice was found, which differs from 0ms, advice to retry at
    // once.
    std::optional<milliseconds> wait;
  };
  // Dates are measured against kNow: 08:50:07 less 08:49:37 gives 30 s. Fractions of a millisecond
  // round up, so the wait is not shorter than the one asked for. Signs and exponents are refused
  // although many number parsers would take them, and so is a day that does not exist, such as 31
  // February.
  const Case cases[] = {
      {{{"retry-after", "1"}}, 1000ms},
      {{{"retry-after", " 120 "}}, 120'000ms},
      {{{"retry-after", "0.5"}}, 500ms},
      {{{"retry-after-ms", "1500"}}, 1500ms},
      {{{"retry-after-ms", "20.2"}}, 21ms},                              // rounded up
      {{{"retry-after", "9"}, {"retry-after-ms", "250"}}, 250ms},         // the finer one wins
      {{{"retry-after-ms", "soon"}, {"retry-after", "2"}}, 2000ms},       // an unusable one is passed over
      {{{"retry-after", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 30'000ms},
      {{{"retry-after", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0ms},          // a date passed: no wait
      {{{"retry-after", "Sun, 06 Nov 1994 08:49:37 UTC"}}, std::nullopt},  // not IMF-fixdate
      {{{"retry-after", "Sun, 31 Feb 1994 08:49:37 GMT"}}, std::nullopt},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "1e3"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"x-ratelimit-reset", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace uses the first header, so a case needs at least one.
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    EXPECT_EQ(retry_after(c.headers, kNow), c.wait);
  }
}

// The wait is 250 ms × 2^(retry − 1) × (1 + jitter / 2), with retries counted from 1. For retry 3
// and jitter 0.5 that is 1000 ms × 1.25 = 1250 ms. For retry 1 and jitter 0.999 it is 374.875 ms,
// expected as 375 ms, so the result is rounded and not cut off.
TEST(RetryTest, BackoffDoublesFrom250msWithJitterUpToHalf) {
  EXPECT_EQ(backoff(1, 0.0), 250ms);
  EXPECT_EQ(backoff(1, 0.999), 375ms);
  EXPECT_EQ(backoff(2, 0.0), 500ms);
  EXPECT_EQ(backoff(3, 0.5), 1250ms);
  // Doubling 99 times goes far past a 64-bit count of milliseconds; a wrapped value could be
  // negative or tiny and turn the backoff into a tight loop.
  EXPECT_GT(backoff(100, 0.0), 24h);  // no overflow far out
  // The half-open range keeps the jitter factor below 1.5. The samples are random, so many are
  // drawn.
  for (int i = 0; i < 100; ++i) {
    const double j = jitter_sample();
    ASSERT_GE(j, 0.0);
    ASSERT_LT(j, 1.0);
  }
}

TEST(RetryTest, WaitDecisionTable) {
  // In order: the number of retries allowed, the statuses worth a retry, and the longest wait
  // accepted.
  const RetryPolicy policy{2, {429, 503}, 30s};
  // The fields are the status if an answer came, whether the upstream was unreachable, the wait it
  // advised, and a text. `broken` has neither a status nor the unreachable mark, like a transfer
  // that failed after the answer had begun.
  const Failure refused{std::nullopt, true, std::nullopt, "refused"};
  const Failure too_many{429, false, std::nullopt, "429"};
  const Failure advised{429, false, 1s, "429"};
  const Failure advised_long{503, false, 120s, "503"};
  const Failure at_cap{503, false, 30s, "503"};
  const Failure server_error{500, false, std::nullopt, "500"};
  const Failure broken{std::nullopt, false, std::nullopt, "body"};
  struct Case {
    const char* name;
    const Failure& failure;
    // The number of the retry about to be made, counted from 1. With 2 allowed, 2 is the last that
    // gets a wait and 3 gets none.
    unsigned retry;
    std::optional<milliseconds> wait;
  };
  // The jitter is fixed at 0.0 below, so the upstream's own advice aside, the waits are the bare
  // 250 and 500 ms. Advice of exactly 30 s is followed, but 120 s means giving up: coming back
  // sooner than the upstream asked would only fail again.
  const Case cases[] = {
      {"connect failure", refused, 1, 250ms},
      {"listed status", too_many, 2, 500ms},
      {"none left", too_many, 3, std::nullopt},
      {"advice honoured", advised, 1, 1s},
      {"advice over the cap", advised_long, 1, std::nullopt},
      {"advice at the cap", at_cap, 1, 30s},
      {"status not listed", server_error, 1, std::nullopt},
      {"other transfer failure", broken, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_wait(policy, c.failure, c.retry, 0.0), c.wait);
  }
  // The tenth backoff would be 250 ms × 512 = 128 s. Unlike advice from the upstream, a wait
  // computed here is shortened to the cap and the retry still takes place.
  EXPECT_EQ(retry_wait(RetryPolicy{10, {429}, 2s}, too_many, 10, 0.0), 2s);  // own backoff cut to the cap
  EXPECT_EQ(retry_wait(RetryPolicy{}, refused, 1, 0.0), std::nullopt);      // retries off by default
}

TEST(RetryTest, TransferFailuresThatQualify) {
  upstream::Error e;
  e.connect = true;
  EXPECT_TRUE(transfer_failure(e).unreachable);
  // Starts from a fresh error, so that the connect flag does not carry over and hide what the
  // timeout alone does. The next step adds `body` on top of the timeout on purpose.
  e = upstream::Error{};
  e.timeout = true;
  EXPECT_TRUE(transfer_failure(e).unreachable);
  e.body = true;  // the answer had begun
  EXPECT_FALSE(transfer_failure(e).unreachable);
  e = upstream::Error{};
  e.connect = true;
  // A cancelled transfer must not be retried, even if it was still connecting: whoever wanted the
  // answer has given it up.
  e.cancelled = true;
  EXPECT_FALSE(transfer_failure(e).unreachable);
}

// The check is non-fatal because ASSERT macros need a function that returns void. After a parse
// error the test goes on with a default configuration, so the YAML given here has to list the
// upstreams that callers index.
config::Config config_of(std::string_view yaml) {
  auto config = config::Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config ? *config : config::Config{};
}

// "name:model[:first][:offline]" per target, for compact comparison.
std::vector<std::string> described(const std::vector<ChainTarget>& chain) {
  std::vector<std::string> out;
  // A local target has the word "local" where others have their URL, so "local:local-m:local"
  // reads as name, model, and the mark for local.
  for (const auto& t : chain)
    out.push_back(t.name + ":" + t.model + (t.local ? ":local" : ":" + t.selection.url) + (t.first ? ":first" : "") +
                  (t.offline_only ? ":offline" : ""));
  return out;
}

TEST(ChainTest, BuildTable) {
  const std::string upstreams =
      "llm: {model: local-m}\n"
      "server: {upstream_url: 'http://d'}\n"
      "upstreams:\n"
      "  - {name: a, url: 'http://a', models: [m], fallbacks: [b, {upstream: c, model: small}, local]}\n"
      "  - {name: b, url: 'http://b', api_key: kb, models: [n], fallbacks: [c]}\n"
      "  - {name: c, url: 'http://c'}\n";
  // Both configurations come from the same text and differ in the offline switch alone. They must
  // outlive the cases, which hold references and pointers into them.
  const auto plain = config_of(upstreams);
  const auto offline = config_of(upstreams + "routing: {offline_fallback_to_local: true}\n");
  const auto& a = plain.upstreams[0];
  const auto& b = plain.upstreams[1];
  struct Case {
    const char* name;
    const config::Config& config;
    // Null stands for a request that no listed entry claims, which goes to the default upstream.
    const config::UpstreamConfig* entry;
    bool local_allowed;
    std::vector<std::string> chain;
  };
  // The request asks for model "m". A fallback given by name keeps that model even if the entry
  // lists others, as b does; {upstream: c, model: small} replaces it; local takes the model of the
  // llm section. The offline switch appends local with the offline mark, but a chain that already
  // lists local keeps its unmarked entry, which is open to other failures too. With local not
  // allowed, neither way adds it.
  const Case cases[] = {
      {"the entry's list in order", plain, &a, true,
       {"a:m:http://a:first", "b:m:http://b", "c:small:http://c", "local:local-m:local"}},
      {"local left out", plain, &a, false, {"a:m:http://a:first", "b:m:http://b", "c:small:http://c"}},
      {"a fallback's own list is not followed", plain, &b, true, {"b:m:http://b:first", "c:m:http://c"}},
      {"default upstream", plain, nullptr, true, {"default:m:http://d:first"}},
      {"offline adds local", offline, nullptr, true, {"default:m:http://d:first", "local:local-m:local:offline"}},
      {"offline adds it once", offline, &offline.upstreams[0], true,
       {"a:m:http://a:first", "b:m:http://b", "c:small:http://c", "local:local-m:local"}},
      {"offline without local", offline, &offline.upstreams[1], false, {"b:m:http://b:first", "c:m:http://c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(build_chain(c.config, c.entry, "m", c.local_allowed)), c.chain);
  }
}

TEST(ChainTest, NextTargetTakesOnlyFailuresOfItsKind) {
  const auto config = config_of(
      "upstreams:\n"
      "  - {name: a, url: 'http://a', models: [m], fallbacks: [b]}\n"
      "  - {name: b, url: 'http://b'}\n"
      "routing: {offline_fallback_to_local: true}\n");
  const auto chain = build_chain(config, &config.upstreams[0], "m", true);
  // Fatal, because the calls below rely on positions: 0 is a, 1 is b, 2 is the local model kept
  // for being offline.
  ASSERT_EQ(chain.size(), 3u);
  // No retries are allowed, yet fallbacks still happen: the status list decides about both, while
  // the retry count does not limit the chain.
  const RetryPolicy policy{0, {429, 503}, 30s};
  const Failure refused{std::nullopt, true, std::nullopt, ""};
  const Failure busy{503, false, std::nullopt, ""};
  const Failure rejected{400, false, std::nullopt, ""};
  EXPECT_EQ(next_target(chain, 0, policy, refused), 1u);
  EXPECT_EQ(next_target(chain, 0, policy, busy), 1u);
  EXPECT_EQ(next_target(chain, 0, policy, rejected), std::nullopt);  // the client's fault: passed on
  EXPECT_EQ(next_target(chain, 1, policy, refused), 2u);             // offline: the local model
  EXPECT_EQ(next_target(chain, 1, policy, busy), std::nullopt);      // an answer is not being offline
}

TEST(ChainTest, ClientCredentialReachesTheFirstTargetOnly) {
  // Stands for the Authorization value the client sent. It is meant for the upstream the client
  // addressed, so a fallback on another host must not receive it.
  const std::optional<std::string> client = "Bearer client";
  // The targets are filled by position: local, name, model, selection (URL, then key), first,
  // offline-only. `first` and `bare` differ in name, URL and the first mark, and that mark decides
  // whether the client's value is passed on.
  ChainTarget first{false, "a", "m", {"http://a", std::nullopt, std::nullopt}, true, false};
  ChainTarget keyed{false, "b", "m", {"http://b", "kb", std::nullopt}, false, false};
  ChainTarget bare{false, "c", "m", {"http://c", std::nullopt, std::nullopt}, false, false};
  EXPECT_EQ(target_authorization(first, client).header, "Bearer client");
  // A configured key is stored bare and gets its "Bearer " prefix here.
  EXPECT_EQ(target_authorization(keyed, client).header, "Bearer kb");
  EXPECT_EQ(target_authorization(bare, client).header, std::nullopt);
  EXPECT_EQ(target_authorization(bare, client).source, "none");
}

}  // namespace
}  // namespace varnhold::proxy
