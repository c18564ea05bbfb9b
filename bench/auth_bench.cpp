// The access-key check on the request path: hashing the presented key and finding it among
// a thousand keys, for a right key, a wrong one and a header without our prefix.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "auth/gate.hpp"
#include "auth/key_store.hpp"

namespace {

using varnhold::auth::Clock;

// Times Gate::admit on three header values against one key file. The benchmarks share a single
// Fixture, built on the first fixture() call, ahead of that benchmark's timed loop, and destroyed
// at exit. It adds 1000 keys to the store, opens the gate on the same path and keeps the last key
// added as the right one.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnhold-auth-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    varnhold::config::AuthConfig auth;
    auth.mode = "keys";
    auth.keys_path = (dir / "keys.sqlite3").string();
    auto store = varnhold::auth::KeyStore::open(*auth.keys_path);
    for (int i = 0; i < 1000; ++i)
      right = store->add("key-" + std::to_string(i), {{"*"}, std::nullopt, std::nullopt, std::nullopt}, Clock::now())
                  .value();
    gate = varnhold::auth::Gate::open(auth).value();
    wrong = right;
    // Index 20 counts within the bare key, as "Bearer " is prepended only below. An 'x' becomes
    // 'y' and anything else becomes 'x', so the character differs whatever it was and the length
    // stays the same.
    wrong[20] = wrong[20] == 'x' ? 'y' : 'x';
    right = "Bearer " + right;
    wrong = "Bearer " + wrong;
  }
  ~Fixture() {
    // Members outlive the destructor body, so the gate is released here, before its key file's
    // folder is deleted.
    gate.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<varnhold::auth::Gate> gate;
  std::string right, wrong;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AdmitRightKey(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.gate->admit(f.right, std::nullopt, Clock::now()));
}
BENCHMARK(BM_AdmitRightKey);

void BM_AdmitWrongKey(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.gate->admit(f.wrong, std::nullopt, Clock::now()));
}
BENCHMARK(BM_AdmitWrongKey);

void BM_AdmitForeignToken(benchmark::State& state) {
  auto& f = fixture();
  const std::string foreign = "Bearer sk-some-upstream-credential";
  for (auto _ : state) benchmark::DoNotOptimize(f.gate->admit(foreign, std::nullopt, Clock::now()));
}
BENCHMARK(BM_AdmitForeignToken);

}  // namespace

BENCHMARK_MAIN();
