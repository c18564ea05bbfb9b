// Speed of the per-request work on the chat path: reading a request body, writing it back out, and
// classifying the last user message. Run: build-bench/bench/wire_bench (see bench/README.md).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "wire/json_io.hpp"
#include "wire/question.hpp"
#include "lib/filler.hpp"

namespace {

using varnhold::intent::FastClassifier;
using varnhold::wire::ChatMessage;
using varnhold::wire::MessageRole;

using varnhold::bench::filler;

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A chat request of about `target` bytes: a system prompt, tool definitions, then turns of user text,
// assistant tool calls, tool results and user messages with an image part. With `kept_keys`, also keys the
// reader keeps as received, as newer clients send them: strict tools, cache hints on parts, response format.
std::string chat_body(std::size_t target, bool kept_keys = false) {
  std::string tools;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) tools += ',';
    tools += fmt::format(
        R"({{"type":"function","function":{{"name":"tool_{0}","description":"Runs step {0} of the build and )"
        R"(reports what it found.","parameters":{{"type":"object","properties":{{"path":{{"type":"string",)"
        R"("description":"File or folder"}},"depth":{{"type":"integer","minimum":0,"maximum":16}},)"
        R"("flags":{{"type":"array","items":{{"type":"string","enum":["a","b","c"]}}}}}},"required":["path"]}}{1}}}}})",
        i, kept_keys ? R"(,"strict":true)" : "");
  }
  std::string messages = fmt::format(R"({{"role":"system","content":"{}"}})", escaped(filler(2000)));
  std::size_t turn = 0;
  while (messages.size() < target) {
    const std::string text = escaped(filler(1500 + turn % 7 * 300));
    messages += fmt::format(R"(,{{"role":"user","content":"{}"}})", text);
    messages += fmt::format(
        R"(,{{"role":"assistant","content":"","tool_calls":[{{"id":"call_{0}","type":"function","function":)"
        R"({{"name":"tool_{1}","arguments":"{{\"path\":\"src/file_{0}.cpp\",\"depth\":3}}"}}}}]}})",
        turn, turn % 12);
    messages += fmt::format(R"(,{{"role":"tool","tool_call_id":"call_{}","content":"{}"}})", turn, text);
    if (turn % 4 == 0) {
      messages += fmt::format(
          R"(,{{"role":"user","content":[{{"type":"text","text":"Here is the screen."{}}},)"
          R"({{"type":"image_url","image_url":{{"url":"data:image/png;base64,{}","detail":"high"}}}}]}})",
          kept_keys ? R"(,"cache_control":{"type":"ephemeral"})" : "", std::string(6000, 'Q'));
    }
    ++turn;
  }
  return fmt::format(
      R"({{"model":"gpt-4o","messages":[{}],"temperature":0.7,"top_p":0.95,"max_tokens":4096,"stream":true,)"
      R"("stream_options":{{"include_usage":true}},"tools":[{}],"tool_choice":"auto","stop":["\n\nEND"]{}}})",
      messages, tools,
      kept_keys ? R"(,"parallel_tool_calls":false,"seed":7,"response_format":{"type":"json_schema",)"
                  R"("json_schema":{"name":"a","strict":true,"schema":{"type":"object"}}})"
                : "");
}

const std::string& body_of(std::int64_t kilobytes) {
  static const std::string small = chat_body(100 * 1024);
  static const std::string large = chat_body(1024 * 1024);
  return kilobytes <= 100 ? small : large;
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string& body = body_of(state.range(0));
  for (auto _ : state) {
    auto request = varnhold::wire::read_chat_request(body);
    if (!request) std::abort();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadRequestWithKeptKeys(benchmark::State& state) {
  static const std::string body = chat_body(1024 * 1024, true);
  for (auto _ : state) {
    auto request = varnhold::wire::read_chat_request(body);
    if (!request) std::abort();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_WriteRequest(benchmark::State& state) {
  const auto request = varnhold::wire::read_chat_request(body_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varnhold::wire::write_chat_request(*request));
}

void BM_ReadAndWriteRequest(benchmark::State& state) {
  const std::string& body = body_of(state.range(0));
  for (auto _ : state) {
    auto request = varnhold::wire::read_chat_request(body);
    if (!request) std::abort();
    benchmark::DoNotOptimize(varnhold::wire::write_chat_request(*request));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// range(0): size of the last user message in KB; range(1): 1 when a keyword stands near its start.
// range(2): 1 when the text also holds non-ASCII letters (full Unicode lower-casing).
void BM_Classify(benchmark::State& state) {
  std::string text = filler(static_cast<std::size_t>(state.range(0)) * 1024);
  if (state.range(1) == 1) text.replace(6, 7, "explain");
  if (state.range(2) == 1) text.replace(40, 6, "ÜBERΣ");
  const std::vector<ChatMessage> messages = {
      ChatMessage{MessageRole::System, "You are helpful.", {}, {}, {}},
      ChatMessage{MessageRole::User, text, {}, {}, {}},
  };
  const auto expected =
      state.range(1) == 1 ? varnhold::intent::Intent::EXPLORATION : varnhold::intent::Intent::UNKNOWN;
  if (FastClassifier::classify_fast(messages).intent != expected) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
}

// The scaffolding scan on the classified message: a typical user turn (a short prompt), and an agent's
// turn with 4 KB of reminder blocks around it, as Claude Code sends them; range(0): 1 for the agent's.
void BM_FindQuestion(benchmark::State& state) {
  std::string text = "Say something about the weather in Oslo";
  if (state.range(0) == 1) {
    std::string reminders;
    for (int i = 0; i < 4; ++i) reminders += "<system-reminder>\n" + filler(1000) + "\n</system-reminder>\n";
    text = reminders + text;
  }
  const std::vector<ChatMessage> messages = {
      ChatMessage{MessageRole::System, "You are helpful.", {}, {}, {}},
      ChatMessage{MessageRole::User, text, {}, {}, {}},
  };
  const auto tags = varnhold::config::default_ignore_tags();
  if (varnhold::wire::find_question(messages, tags).text != "Say something about the weather in Oslo") std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(varnhold::wire::find_question(messages, tags));
}

}  // namespace

BENCHMARK(BM_FindQuestion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRequest)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRequestWithKeptKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequest)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndWriteRequest)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Classify)
    ->Args({10, 1, 0})
    ->Args({10, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 0, 0})
    ->Args({100, 0, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
