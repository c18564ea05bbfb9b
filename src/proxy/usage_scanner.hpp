#pragma once
// Finds token usage in an answer body of any size as it streams by: a JSON document, or the
// JSON payloads of an event stream. It follows JSON strings and nesting, stepping over runs
// that cannot matter (string contents, numbers) at once, and keeps only the text of a "usage"
// object that sits at the top level or one level down (chat and completions answers,
// embeddings, a Responses "response.completed" event's "response", an Anthropic "message"),
// at most kMaxUsageBytes of it. Pure; owned by one relay.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// Token counts under the names of the APIs Varnhold speaks. Each field keeps the last value
// seen: Anthropic's message_delta repeats cumulative counts, it does not add to them.
struct TokenUsage {
  std::optional<std::uint64_t> input;           // prompt_tokens, input_tokens
  std::optional<std::uint64_t> output;          // completion_tokens, output_tokens
  std::optional<std::uint64_t> cache_read;      // cache_read_input_tokens, *_tokens_details.cached_tokens
  std::optional<std::uint64_t> cache_creation;  // cache_creation_input_tokens

  bool any() const { return input || output || cache_read || cache_creation; }
  // Takes every field that `later` has.
  void update(const TokenUsage& later);
  bool operator==(const TokenUsage&) const = default;
};

// The counts of one "usage" object's JSON text; fields that are missing or not
// non-negative integers stay unset.
TokenUsage parse_usage_object(std::string_view json);

class UsageScanner {
 public:
  static constexpr std::size_t kMaxUsageBytes = 4096;

  // `event_stream`: the body is server-sent events, whose "data:" lines carry the JSON and
  // whose blank lines end each document; otherwise the body is one JSON document.
  explicit UsageScanner(bool event_stream = false) : event_stream_(event_stream) {}

  void feed(std::string_view bytes);
  const TokenUsage& usage() const { return usage_; }

 private:
  void scan_json(const char* p, const char* end);
  void on_char(char c);
  void on_event_stream_char(char c);
  void reset_document();
  bool between_events() const;

  bool event_stream_;
  // Event streams: where the current line stands.
  enum class Line { Start, FieldName, Data, Skip } line_ = Line::Start;
  std::string field_;  // the field name read so far (up to "data")

  TokenUsage usage_;
  int depth_ = 0;            // JSON nesting; text outside any value (SSE field names) is at 0
  bool in_string_ = false;
  bool escaped_ = false;
  bool string_is_key_ = false;
  std::string key_;          // the string being read, kept up to a few bytes
  bool key_overflow_ = false;
  enum class After { Nothing, UsageKey, UsageColon } after_ = After::Nothing;
  int capture_depth_ = -1;   // depth of the "usage" object being captured, -1 when none
  std::string captured_;
  bool capture_overflow_ = false;
  char last_significant_ = 0;  // the last byte outside strings that is not white space
};

}  // namespace varnhold::proxy
