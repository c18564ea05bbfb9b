// Fuzz target for the SSE usage scanner: any byte stream, cut into chunks at
// positions derived from the input, must give exactly the usage events and the
// pending tail that the same stream gives in one chunk, and the one-chunk result
// must match scanning each complete line on its own.
//
// Build: clang++-19 -std=c++2b -fsanitize=fuzzer,address,undefined -I src \
//          fuzz/sse_scanner_fuzz.cpp -o sse_scanner_fuzz
// Run:   ./sse_scanner_fuzz -max_total_time=60 fuzz/corpus/sse
//
// fuzz-corpus: fuzz/corpus/sse

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "proxy/sse_scanner.hpp"

namespace {

using varnhold::proxy::SseUsageScanner;
using varnhold::proxy::Usage;

struct Result {
  std::vector<Usage> usages;
  std::size_t pending = 0;

  bool operator==(const Result&) const = default;
};

Result scan(std::string_view input, const std::vector<std::size_t>& cuts) {
  Result result;
  SseUsageScanner scanner;
  std::size_t from = 0;
  auto on_usage = [&](const Usage& u) { result.usages.push_back(u); };
  for (std::size_t cut : cuts) {
    scanner.feed(input.substr(from, cut - from), on_usage);
    from = cut;
  }
  scanner.feed(input.substr(from), on_usage);
  result.pending = scanner.pending();
  return result;
}

// Every complete line looked at alone; the tail after the last line feed waits.
Result scan_lines(std::string_view input) {
  Result result;
  std::size_t from = 0;
  for (std::size_t lf = input.find('\n'); lf != std::string_view::npos; lf = input.find('\n', from)) {
    if (auto u = varnhold::proxy::sse_line_usage(input.substr(from, lf - from))) result.usages.push_back(*u);
    from = lf + 1;
  }
  const std::size_t tail = input.size() - from;
  result.pending = tail > SseUsageScanner::kMaxPending ? 0 : tail;
  return result;
}

std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result whole = scan(input, {});
  if (!(whole == scan_lines(input))) std::abort();

  // Cuts change the result only through the bound on a buffered line, which a
  // stream no longer than the bound never reaches.
  if (size == 0 || size > SseUsageScanner::kMaxPending) return 0;

  std::uint64_t state = 0xcbf29ce484222325ull;  // FNV-1a of the input seeds the cuts
  for (unsigned char c : input) state = (state ^ c) * 0x100000001b3ull;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> cuts;
    const std::size_t count = 1 + next_random(state) % 6;
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(next_random(state) % (size + 1));
    std::sort(cuts.begin(), cuts.end());
    if (!(scan(input, cuts) == whole)) std::abort();
  }
  if (size <= 4096) {
    std::vector<std::size_t> every_byte(size - 1);
    for (std::size_t i = 0; i + 1 < size; ++i) every_byte[i] = i + 1;
    if (!(scan(input, every_byte) == whole)) std::abort();
  }
  return 0;
}
