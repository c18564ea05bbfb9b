// Cost of the metrics record calls on the request path, against looking the series up by
// its labels on every call.

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "metrics/metrics.hpp"

namespace {

using namespace varnhold::metrics;

varnhold::config::Config bench_config(bool enabled) {
  auto config = varnhold::config::Config::from_yaml(
      "upstreams:\n  - {name: openai, url: 'https://api.openai.com/v1', models: [gpt-4o, gpt-4o-mini, o3]}\n");
  config->server.metrics = enabled;
  return *config;
}

void BM_CountRequest(benchmark::State& state) {
  Metrics metrics(bench_config(true));
  for (auto _ : state) metrics.count_request(Api::Chat, Route::Remote, "gpt-4o-mini", 200);
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(2);

void BM_CountRequestUnknownModel(benchmark::State& state) {
  Metrics metrics(bench_config(true));
  for (auto _ : state) metrics.count_request(Api::Chat, Route::Remote, "some-model-nobody-configured", 200);
}
BENCHMARK(BM_CountRequestUnknownModel);

void BM_ObserveDuration(benchmark::State& state) {
  Metrics metrics(bench_config(true));
  for (auto _ : state) metrics.observe_duration(Api::Chat, Route::Remote, 0.42);
}
BENCHMARK(BM_ObserveDuration);

void BM_CountRequestDisabled(benchmark::State& state) {
  Metrics metrics(bench_config(false));
  for (auto _ : state) metrics.count_request(Api::Chat, Route::Remote, "gpt-4o-mini", 200);
}
BENCHMARK(BM_CountRequestDisabled);

// The plain way: build the label map and let the family find the series each time.
void BM_FamilyAddPerCall(benchmark::State& state) {
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter().Name("requests_total").Register(registry);
  for (auto _ : state) {
    family.Add({{"api", "chat"}, {"route", "remote"}, {"model", "gpt-4o-mini"}, {"code", "2xx"}}).Increment();
  }
}
BENCHMARK(BM_FamilyAddPerCall);

}  // namespace

BENCHMARK_MAIN();
