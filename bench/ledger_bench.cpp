// Speed of the usage ledger: rows per second through record() into committed transactions, and
// the dashboard's queries on a file of a million rows. Run: build-bench/bench/ledger_bench
// (see bench/README.md). The files go to a temporary folder that is removed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "ledger/ledger.hpp"

namespace {

using namespace varnhold::ledger;
namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("varnhold-ledger-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("varnhold-ledger-bench-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

// Rows as a busy proxy would write them: a few models and routes, most answers fine.
Row sample_row(std::mt19937_64& rng, std::int64_t time_ms, std::uint64_t n) {
  static const char* const kModels[] = {"qwen-local",    "gpt-4o", "gpt-4o-mini",
                                        "claude-sonnet", "o3",     "llama-70b"};
  static const char* const kIntents[] = {"SHELL", "META", "DEBUG", "ARCHITECTURE", "REVIEW", "UNKNOWN"};
  Row r;
  r.time_ms = time_ms;
  r.api = static_cast<Api>(rng() % 4);
  r.route = static_cast<Route>(rng() % 3);
  r.intent = kIntents[rng() % 6];
  r.confidence = 0.5 + static_cast<double>(rng() % 50) / 100;
  r.model_asked = kModels[rng() % 6];
  r.model_used = r.route == Route::local ? "qwen-local" : r.model_asked;
  r.upstream = r.route == Route::local ? "" : "openai";
  const auto roll = rng() % 100;
  r.status = roll < 95 ? 200 : roll < 97 ? 429 : roll < 99 ? 502 : 0;
  r.input_tokens = static_cast<std::int64_t>(rng() % 20'000);
  r.output_tokens = static_cast<std::int64_t>(rng() % 2'000);
  r.cached_tokens = r.input_tokens / 2;
  r.duration_ms = static_cast<std::int64_t>(50 + rng() % 20'000);
  r.ttfb_ms = r.duration_ms / 5;
  r.request_id = "req-" + std::to_string(n);
  return r;
}

// Rows recorded and committed per second: each iteration records 10,000 rows and waits until
// the writer has committed them.
void BM_RecordAndCommit(benchmark::State& state) {
  const auto path = (work_dir() / "throughput.sqlite3").string();
  fs::remove(path);
  auto ledger = Ledger::open({.enabled = true, .path = path, .retention_days = 0});
  std::mt19937_64 rng(1);
  std::vector<Row> rows;
  for (std::uint64_t i = 0; i < 10'000; ++i) rows.push_back(sample_row(rng, now_ms(), i));
  for (auto _ : state) {
    for (const Row& r : rows) ledger->record(r);
    ledger->flush();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.counters["dropped"] = static_cast<double>(ledger->dropped_rows());
}
BENCHMARK(BM_RecordAndCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A ledger of a million rows over the last 365 days, built once.
Ledger& million() {
  static const std::unique_ptr<Ledger> ledger = [] {
    const auto path = (work_dir() / "million.sqlite3").string();
    auto l = Ledger::open({.enabled = true, .path = path, .retention_days = 0});
    std::mt19937_64 rng(2);
    const std::int64_t now = now_ms();
    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
      l->record(sample_row(rng, now - static_cast<std::int64_t>(rng() % (365 * kDayMs)), i));
      if (i % 20'000 == 0) l->flush();
    }
    l->flush();
    return l;
  }();
  return *ledger;
}

void BM_Summary(benchmark::State& state) {
  Ledger& l = million();
  for (auto _ : state) benchmark::DoNotOptimize(l.summary(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Summary)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_Recent(benchmark::State& state) {
  Ledger& l = million();
  for (auto _ : state) benchmark::DoNotOptimize(l.recent(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Recent)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
