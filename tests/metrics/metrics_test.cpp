// What /metrics shows after known record calls, read back with a small parser of the
// Prometheus text format rather than by matching strings.

#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "metrics/exposition.hpp"

namespace varnhold::metrics {
namespace {

using testing::Exposition;
using testing::Labels;

// These names decide which labels the tests can expect: the models local-small, gpt-4o,
// gpt-4o-mini and claude-x, and the upstreams openai and anthropic. Anything else must fall back
// to a catch-all label.
config::Config test_config(bool enabled = true) {
  auto config = config::Config::from_yaml(
      "llm: {model: local-small}\n"
      "upstreams:\n"
      "  - {name: openai, url: 'https://api.openai.com/v1', models: [gpt-4o, gpt-4o-mini]}\n"
      "  - {name: anthropic, url: 'https://api.anthropic.com/v1', models: [claude-x]}\n");
  EXPECT_TRUE(config.has_value());
  config->server.metrics = enabled;
  return *config;
}

// The code here is the label text, such as "2xx" or "none", and not the numeric status passed to
// count_request.
Labels request(std::string api, std::string route, std::string model, std::string code) {
  return {{"api", api}, {"route", route}, {"model", model}, {"code", code}};
}

// Records a known mix of events, renders once and reads the figures back. Several calls are meant
// to meet in one series, so the expected values show how inputs are grouped as well as that they
// are counted.
TEST(Metrics, CountsWhatWasRecordedUnderTheRightLabels) {
  Metrics metrics(test_config());
  ASSERT_TRUE(metrics.enabled());
  // 200 and 204 belong to the same class, so these two calls make one 2xx series with the value 2.
  metrics.count_request(Api::Chat, Route::Local, "local-small", 200);
  metrics.count_request(Api::Chat, Route::Local, "local-small", 204);
  metrics.count_request(Api::Chat, Route::Remote, "gpt-4o", 429);
  metrics.count_request(Api::Messages, Route::Remote, "claude-x", 502);
  // A request that ended without a status is still counted, under the code "none".
  metrics.count_request(Api::Responses, Route::Bypass, "gpt-4o-mini", std::nullopt);
  // Neither model is configured, so both are labelled "other". They remain two series because 301
  // gives 3xx and 101 gives 1xx.
  metrics.count_request(Api::Forward, Route::Remote, "someone-elses-model", 301);
  metrics.count_request(Api::Forward, Route::Remote, "another-unknown", 101);
  // Input and output add up separately: 1200 + 800 = 2000 and 34 + 0 = 34.
  metrics.count_tokens(Api::Chat, Route::Remote, "gpt-4o", 1200, 34);
  metrics.count_tokens(Api::Chat, Route::Remote, "gpt-4o", 800, 0);
  metrics.count_tokens(Api::Messages, Route::Local, "not-configured", 5, 7);
  metrics.count_upstream_error("openai", UpstreamError::Timeout);
  metrics.count_upstream_error("openai", UpstreamError::Timeout);
  metrics.count_upstream_error(kLocalUpstream, UpstreamError::Connect);
  // An upstream name that is not configured is counted under "default", the same label the next
  // call uses directly. The differing kinds keep the two counts apart.
  metrics.count_upstream_error("no-such-entry", UpstreamError::Status);
  metrics.count_upstream_error(kDefaultUpstream, UpstreamError::Body);
  metrics.count_retry();
  metrics.count_fallback();
  metrics.count_fallback();
  // add takes a signed change, so 3 and then -1 leave 2, whereas set below replaces the value.
  metrics.add(Gauge::ClientConnections, 3);
  metrics.add(Gauge::ClientConnections, -1);
  metrics.add(Gauge::ActiveStreams, 1);
  metrics.set(Gauge::IdleUpstreamConnections, 7);

  const auto e = Exposition::parse(metrics.render());
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "local", "local-small", "2xx")), 2);
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "remote", "gpt-4o", "4xx")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", request("messages", "remote", "claude-x", "5xx")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", request("responses", "bypass", "gpt-4o-mini", "none")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", request("forward", "remote", "other", "3xx")), 1);
  EXPECT_EQ(e.at("varnhold_requests_total", request("forward", "remote", "other", "1xx")), 1);
  // 1xx, 2xx, 3xx, 4xx, 5xx and "none": all six possible labels were used above.
  EXPECT_EQ(e.label_values("varnhold_requests_total", "code").size(), 6u);

  Labels tokens = {{"api", "chat"}, {"route", "remote"}, {"model", "gpt-4o"}, {"direction", "input"}};
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens), 2000);
  tokens["direction"] = "output";
  EXPECT_EQ(e.at("varnhold_tokens_total", tokens), 34);
  EXPECT_EQ(e.at("varnhold_tokens_total",
                 {{"api", "messages"}, {"route", "local"}, {"model", "other"}, {"direction", "output"}}),
            7);

  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "openai"}, {"kind", "timeout"}}), 2);
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "local"}, {"kind", "connect"}}), 1);
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "default"}, {"kind", "status"}}), 1);
  EXPECT_EQ(e.at("varnhold_upstream_errors_total", {{"upstream", "default"}, {"kind", "body"}}), 1);
  // Comparing the whole set also shows that "no-such-entry" did not become a label.
  EXPECT_EQ(e.label_values("varnhold_upstream_errors_total", "upstream"),
            (std::set<std::string>{"openai", "local", "default"}));

  EXPECT_EQ(e.at("varnhold_retries_total"), 1);
  EXPECT_EQ(e.at("varnhold_fallbacks_total"), 2);
  EXPECT_EQ(e.at("varnhold_client_connections"), 2);
  EXPECT_EQ(e.at("varnhold_active_streams"), 1);
  EXPECT_EQ(e.at("varnhold_idle_upstream_connections"), 7);

  EXPECT_EQ(e.types.at("varnhold_requests_total"), "counter");
  EXPECT_EQ(e.types.at("varnhold_tokens_total"), "counter");
  EXPECT_EQ(e.types.at("varnhold_active_streams"), "gauge");
}

TEST(Metrics, SeriesAppearOnFirstUseOnly) {
  Metrics metrics(test_config());
  // Rendered before anything is recorded, to see which series exist without any use.
  auto e = Exposition::parse(metrics.render());
  // Unlabelled series exist from the start, so a scrape sees them at zero.
  EXPECT_EQ(e.at("varnhold_retries_total"), 0);
  EXPECT_EQ(e.at("varnhold_client_connections"), 0);
  EXPECT_TRUE(e.label_values("varnhold_requests_total", "api").empty());
  // A zero token count creates no series.
  metrics.count_tokens(Api::Chat, Route::Local, "local-small", 0, 3);
  e = Exposition::parse(metrics.render());
  EXPECT_FALSE(e.has("varnhold_tokens_total",
                     {{"api", "chat"}, {"route", "local"}, {"model", "local-small"}, {"direction", "input"}}));
  EXPECT_EQ(e.label_values("varnhold_tokens_total", "direction"), std::set<std::string>{"output"});
}

TEST(Metrics, HistogramsCountIntoCumulativeBucketsFromOneMillisecondToTwoMinutes) {
  Metrics metrics(test_config());
  // The values are chosen to fall below, between and beyond the bucket bounds, with 0.2 given
  // twice so that one bucket gains more than one.
  for (double seconds : {0.0004, 0.003, 0.2, 0.2, 90.0, 500.0}) metrics.observe_duration(Api::Chat, Route::Remote, seconds);
  metrics.observe_time_to_first_byte(Api::Messages, Route::Local, 0.012);

  const auto e = Exposition::parse(metrics.render());
  // The le label holds a bucket's upper bound as text, so callers must spell it exactly as it is
  // rendered.
  auto bucket = [&](const std::string& name, const std::string& api, const std::string& route,
                    const std::string& le) {
    return e.at(name + "_bucket", {{"api", api}, {"route", route}, {"le", le}});
  };
  const std::string duration = "varnhold_request_duration_seconds";
  EXPECT_EQ(e.types.at(duration), "histogram");
  // Each bucket counts every observation up to its bound. 0.0004 gives 1 at 0.001, 0.003 makes it
  // 2 at 0.005, and both 0.2 values make it 4 at 0.25. 90 first counts at 120, and 500 lies beyond
  // the last bound, so it counts only at +Inf.
  EXPECT_EQ(bucket(duration, "chat", "remote", "0.001"), 1);
  EXPECT_EQ(bucket(duration, "chat", "remote", "0.005"), 2);
  EXPECT_EQ(bucket(duration, "chat", "remote", "0.1"), 2);
  EXPECT_EQ(bucket(duration, "chat", "remote", "0.25"), 4);
  EXPECT_EQ(bucket(duration, "chat", "remote", "60"), 4);
  EXPECT_EQ(bucket(duration, "chat", "remote", "120"), 5);
  EXPECT_EQ(bucket(duration, "chat", "remote", "+Inf"), 6);
  EXPECT_EQ(e.at(duration + "_count", {{"api", "chat"}, {"route", "remote"}}), 6);
  // 0.0004 + 0.003 + 0.2 + 0.2 + 90 + 500 = 590.4034. The tolerance allows for rounding in the
  // floating-point additions.
  EXPECT_NEAR(e.at(duration + "_sum", {{"api", "chat"}, {"route", "remote"}}), 590.4034, 1e-9);
  EXPECT_EQ(e.label_values(duration + "_bucket", "le").size(), 17u);  // 16 bounds and +Inf

  const std::string ttfb = "varnhold_time_to_first_byte_seconds";
  // 0.012 lies above the 0.01 bound, so it is first counted at 0.025.
  EXPECT_EQ(bucket(ttfb, "messages", "local", "0.01"), 0);
  EXPECT_EQ(bucket(ttfb, "messages", "local", "0.025"), 1);
  // The chat and remote pair was used only for the duration histogram; using labels in one
  // histogram must not create them in another.
  EXPECT_FALSE(e.has(ttfb + "_count", {{"api", "chat"}, {"route", "remote"}}));
}

TEST(Metrics, ModelAndUpstreamLabelsStayWithinTheConfiguredNames) {
  Metrics metrics(test_config());
  EXPECT_EQ(metrics.model_label("gpt-4o"), "gpt-4o");
  EXPECT_EQ(metrics.model_label("local-small"), "local-small");
  EXPECT_EQ(metrics.model_label("GPT-4O"), "other");  // names compare exactly, as routing does
  EXPECT_EQ(metrics.model_label(""), "other");
  EXPECT_EQ(metrics.upstream_label("anthropic"), "anthropic");
  EXPECT_EQ(metrics.upstream_label("local"), "local");
  // Upstreams are matched by configured name, so even the URL of a configured entry counts as
  // unknown.
  EXPECT_EQ(metrics.upstream_label("https://api.openai.com/v1"), "default");

  // A client naming a new model per request cannot grow the number of series.
  for (int i = 0; i < 500; ++i) {
    // Each of the 500 names is new, yet all must end in one "other" series, since every distinct
    // label value would cost memory here and in whatever scrapes it.
    metrics.count_request(Api::Chat, Route::Remote, "model-" + std::to_string(i), 200);
    metrics.count_tokens(Api::Chat, Route::Remote, "model-" + std::to_string(i), 1, 1);
  }
  const auto e = Exposition::parse(metrics.render());
  EXPECT_EQ(e.label_values("varnhold_requests_total", "model"), std::set<std::string>{"other"});
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "remote", "other", "2xx")), 500);
  EXPECT_EQ(e.label_values("varnhold_tokens_total", "model"), std::set<std::string>{"other"});
}

TEST(Metrics, LabelValuesAreEscapedInTheExposition) {
  auto config = test_config();
  // Quote, backslash and newline are the three characters the text format requires to be escaped
  // in a label value. The name has to be set before Metrics is constructed from the config; as an
  // unconfigured model it would be labelled "other" and nothing here would need escaping.
  config.llm.model = "odd\"name\\with\nbreak";
  Metrics metrics(config);
  metrics.count_request(Api::Chat, Route::Local, config.llm.model, 200);
  const auto e = Exposition::parse(metrics.render());
  // The parser undoes the escaping, so the lookup uses the original name. A raw newline or quote
  // in the output would break the sample line instead.
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "local", config.llm.model, "2xx")), 1);
}

// The threads start with no labelled series in place, so several may try to create the same one at
// once. If two of them each made their own, the counts of one would be lost.
TEST(Metrics, ConcurrentFirstUseOfASeriesLosesNoCount) {
  Metrics metrics(test_config());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads with 2000 rounds make 8000 requests, and alternating on i gives each model
        // 4000. The duration carries no model label, so all 8000 observations share one series.
        metrics.count_request(Api::Chat, Route::Remote, i % 2 ? "gpt-4o" : "claude-x", 200);
        metrics.observe_duration(Api::Chat, Route::Remote, 0.01);
        metrics.add(Gauge::ActiveStreams, 1);
        // Each increase is matched by a decrease, so the gauge must end at exactly 0 however the
        // threads interleave.
        metrics.add(Gauge::ActiveStreams, -1);
      }
    });
  for (auto& t : threads) t.join();
  const auto e = Exposition::parse(metrics.render());
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "remote", "gpt-4o", "2xx")), 4000);
  EXPECT_EQ(e.at("varnhold_requests_total", request("chat", "remote", "claude-x", "2xx")), 4000);
  EXPECT_EQ(e.at("varnhold_request_duration_seconds_count", {{"api", "chat"}, {"route", "remote"}}), 8000);
  EXPECT_EQ(e.at("varnhold_active_streams"), 0);
}

TEST(Metrics, DisabledCountsNothingAndRendersNothing) {
  // Calls each kind of recording once, to show that callers need not check enabled first.
  Metrics metrics(test_config(false));
  EXPECT_FALSE(metrics.enabled());
  metrics.count_request(Api::Chat, Route::Local, "local-small", 200);
  metrics.count_tokens(Api::Chat, Route::Local, "local-small", 1, 1);
  metrics.observe_duration(Api::Chat, Route::Local, 1);
  metrics.observe_time_to_first_byte(Api::Chat, Route::Local, 1);
  metrics.count_upstream_error("openai", UpstreamError::Connect);
  metrics.count_retry();
  metrics.count_fallback();
  metrics.add(Gauge::ActiveStreams, 1);
  metrics.set(Gauge::ClientConnections, 1);
  // Empty text, so even the unlabelled series that otherwise start at zero are missing.
  EXPECT_EQ(metrics.render(), "");
}

}  // namespace
}  // namespace varnhold::metrics
