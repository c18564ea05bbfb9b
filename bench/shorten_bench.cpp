// Speed of the tool-output shortener over the real outputs of tests/shorten/fixtures, each as it is and
// repeated to about 1 MB (a long listing, file or diff), and over a 1 MB log that is only inspected and
// left alone. Bytes per second are of the input read. Run: build-bench/bench/shorten_bench; the fixtures
// are found through VARNHOLD_SOURCE_DIR or else next to this source file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shorten/shorten.hpp"

namespace {

constexpr const char* kFixtures[] = {"ls_la_etc", "find_src",   "tree_src",      "git_status", "git_diff",
                                     "git_log_p", "cat_source", "read_numbered", "test_log",   "json"};

std::string fixture(const char* name) {
  const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
  const std::filesystem::path dir = root != nullptr
                                        ? std::filesystem::path(root)
                                        : std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream in(dir / "tests/shorten/fixtures" / (std::string(name) + ".txt"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) {
    std::fprintf(stderr, "shorten_bench: fixture %s not found under %s\n", name, dir.c_str());
    std::exit(1);
  }
  return text.str();
}

// The fixture's entries, lines or diff sections repeated to about `bytes`: the first line (a tree's root,
// an `ls` total) once, the rest again and again.
std::string repeated(const std::string& text, std::size_t bytes) {
  const std::size_t body = text.find('\n') + 1;
  std::string out = text;
  while (out.size() < bytes) out.append(text, body);
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  const varnhold::shorten::Limits limits;
  for (auto _ : state) {
    auto result = varnhold::shorten::shorten(text, limits);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Fixture(benchmark::State& state) {
  const char* name = kFixtures[state.range(0)];
  state.SetLabel(name);
  run(state, fixture(name));
}

void BM_FixtureAt1MB(benchmark::State& state) {
  const char* name = kFixtures[state.range(0)];
  state.SetLabel(name);
  run(state, repeated(fixture(name), 1 << 20));
}

void BM_AllFixtures(benchmark::State& state) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const char* name : kFixtures) bytes += texts.emplace_back(fixture(name)).size();
  const varnhold::shorten::Limits limits;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto result = varnhold::shorten::shorten(text, limits);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_Fixture)->DenseRange(0, std::size(kFixtures) - 1);
BENCHMARK(BM_FixtureAt1MB)->DenseRange(0, std::size(kFixtures) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllFixtures);

BENCHMARK_MAIN();
