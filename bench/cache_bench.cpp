// What a cache miss adds to a request: the key of a chat body (parse, canonical form, SHA-256),
// the canonical form alone, and a lookup that finds nothing. Run: build-bench/bench/cache_bench.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "cache/key.hpp"
#include "cache/store.hpp"
#include "lib/filler.hpp"

namespace {

using varnhold::bench::filler;

// A chat request of about `target` bytes as a coding tool sends it: a system prompt, `tools` tool
// definitions, then turns of user text, assistant tool calls and tool results.
std::string chat_body(std::size_t target, int tools) {
  std::string defs;
  for (int i = 0; i < tools; ++i) {
    if (i > 0) defs += ',';
    // In these fmt strings a doubled brace prints one brace; {0} puts the same index into the name
    // and the description.
    defs += fmt::format(
        R"({{"type":"function","function":{{"name":"tool_{0}","description":"Runs step {0} of the build.",)"
        R"("parameters":{{"type":"object","properties":{{"path":{{"type":"string"}},"depth":{{"type":"integer",)"
        R"("minimum":0,"maximum":16}}}},"required":["path"]}}}}}})",
        i);
  }
  std::string messages = fmt::format(R"({{"role":"system","content":"{}"}})", filler(target / 8));
  // The 200 leaves room for the envelope added at the end. The size is checked only before a turn,
  // so the last turn may carry the body past target.
  for (std::size_t turn = 0; messages.size() + defs.size() + 200 < target; ++turn) {
    // The text length varies by turn: for a 100 KB target it asks for 1500 to 1680 bytes, for 4 KB
    // 409 to 589, as target / 10 is then the smaller bound.
    const std::string text = filler(std::min<std::size_t>(1500, target / 10) + turn % 7 * 30);
    messages += fmt::format(R"(,{{"role":"user","content":"{}"}})", text);
    // The arguments value is JSON inside a JSON string, so its quotes keep their backslashes. The
    // modulo picks a defined tool, turn 3 of 2 tools calling tool_1, and needs tools to be above
    // zero.
    messages += fmt::format(
        R"(,{{"role":"assistant","content":null,"tool_calls":[{{"id":"call_{0}","type":"function","function":)"
        R"({{"name":"tool_{1}","arguments":"{{\"path\":\"src/file_{0}.cpp\",\"depth\":3}}"}}}}]}})",
        turn, turn % static_cast<std::size_t>(tools));
    // Repeats the turn's user text as the tool result, under the id of the call just made, so each
    // turn adds the text twice.
    messages += fmt::format(R"(,{{"role":"tool","tool_call_id":"call_{}","content":"{}"}})", turn, text);
  }
  return fmt::format(
      R"({{"model":"gpt-4o","messages":[{}],"temperature":0.7,"top_p":0.95,"max_tokens":4096,"stream":true,)"
      R"("stream_options":{{"include_usage":true}},"tools":[{}],"tool_choice":"auto"}})",
      messages, defs);
}

// Both bodies are built once, on the first call, and live until exit, so the returned reference
// stays valid. Anything above 4 selects the 100 KB body.
const std::string& body_of(std::int64_t kilobytes) {
  static const std::string small = chat_body(4 * 1024, 2);
  static const std::string large = chat_body(100 * 1024, 12);
  return kilobytes <= 4 ? small : large;
}

void BM_MakeKey(benchmark::State& state) {
  const std::string& body = body_of(state.range(0));
  const varnhold::cache::KeyParts parts{.door = "chat", .target = "openai", .model = "gpt-4o",
                                        .credential = "Bearer sk-0123456789abcdef0123456789abcdef", .body = body,
                                        .extra_headers = {}};
  for (auto _ : state) benchmark::DoNotOptimize(varnhold::cache::make_key(parts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // Reports the real size, since chat_body only comes near its target.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_MakeKey)->Arg(4)->Arg(100);

// Runs on the same bodies as BM_MakeKey, so the gap between the two is what the key costs beyond
// the canonical form.
void BM_CanonicalBody(benchmark::State& state) {
  const std::string& body = body_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(varnhold::cache::canonical_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CanonicalBody)->Arg(4)->Arg(100);

// A lookup of a key the file does not hold, in a file of 1000 entries.
void BM_LookupMiss(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("varnhold-cache-bench-{}", ::getpid());
  // The library may call this function several times while it settles the iteration count; each
  // call starts from an empty folder.
  std::filesystem::remove_all(folder);
  {
    // The enclosing block destroys the store before its folder is removed.
    auto store = varnhold::cache::Store::open_file((folder / "responses.sqlite3").string(), {});
    for (int i = 0; i < 1000; ++i) {
      varnhold::cache::Entry e;
      e.content_type = "application/json";
      e.body = filler(2000);
      // Only the body differs between entries, "[0]" to "[999]", which gives each its own key.
      store->put(*varnhold::cache::make_key({.door = "chat", .target = "local", .model = "m", .credential = "",
                                             .body = fmt::format("[{}]", i), .extra_headers = {}}),
                 std::move(e));
    }
    store->flush();
    // "[-1]" lies outside the stored range, so the lookup misses. The key is made once before the
    // loop, which keeps hashing out of the measured time.
    const auto key = *varnhold::cache::make_key(
        {.door = "chat", .target = "local", .model = "m", .credential = "", .body = "[-1]", .extra_headers = {}});
    for (auto _ : state) benchmark::DoNotOptimize(store->lookup(key, {}));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LookupMiss);

}  // namespace

BENCHMARK_MAIN();
