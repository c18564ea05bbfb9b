#pragma once
// The I/O-free scanner that finds token usage in the bytes of a server-sent event
// stream. Header-only so that the fuzz target can build it alone; it pulls in
// RapidJSON, so include it from implementation files only (sse_tap.hpp does not).

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::server {

struct StreamUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;

  bool operator==(const StreamUsage&) const = default;
};

namespace sse_detail {

// The last member named `name` (a repeated key counts as its final occurrence, as
// most readers of the same stream see it), or nullptr.
inline const rapidjson::Value* last_member(const rapidjson::Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const rapidjson::Value* found = nullptr;
  for (const auto& m : object.GetObject()) {
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) found = &m.value;
  }
  return found;
}

// A non-negative integer that fits 64 bits; fractions (also 12.0), negatives,
// strings and null are not counts.
inline std::optional<std::uint64_t> token_count(const rapidjson::Value& usage, std::string_view name) {
  const rapidjson::Value* v = last_member(usage, name);
  if (v == nullptr || !v->IsUint64()) return std::nullopt;
  return v->GetUint64();
}

}  // namespace sse_detail

// Usage reported by one complete line (without its line feed; a trailing carriage
// return is ignored). Only a line that starts with "data:" whose JSON payload holds
// both counts, not both 0, yields a value.
inline std::optional<StreamUsage> sse_line_usage(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  std::string_view payload = line.substr(kData.size());
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  // Without an escape the key can only be spelled literally, so content deltas
  // that name no usage skip the parse and give the same result.
  if (payload.find("usage") == std::string_view::npos && payload.find('\\') == std::string_view::npos) {
    return std::nullopt;
  }

  rapidjson::Document doc;
  // Iterative parsing: deep nesting cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(payload.data(),
                                                                                    payload.size());
  if (doc.HasParseError()) return std::nullopt;
  const rapidjson::Value* usage = sse_detail::last_member(doc, "usage");
  if (usage == nullptr) return std::nullopt;
  auto prompt = sse_detail::token_count(*usage, "prompt_tokens");
  auto completion = sse_detail::token_count(*usage, "completion_tokens");
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return StreamUsage{*prompt, *completion};
}

// Splits a byte stream into lines and reports the usage of each complete one.
// Keeps only the unterminated tail, at most kMaxPending bytes: a longer tail is
// dropped and the bytes up to its line feed are then scanned as a line of their own.
// Owned by one tap; not thread-safe.
class SseUsageScanner {
 public:
  static constexpr std::size_t kMaxPending = 65536;

  // Calls on_usage(StreamUsage) for every usage line completed by `chunk`.
  template <class F>
  void feed(std::string_view chunk, F&& on_usage) {
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    const char* lf = find_lf(p, end);
    if (lf != nullptr && !pending_.empty()) {
      // Only the bytes that finish the buffered line are copied.
      pending_.append(p, lf);
      report(pending_, on_usage);
      release_pending();
      p = lf + 1;
      lf = find_lf(p, end);
    }
    while (lf != nullptr) {
      report(std::string_view(p, static_cast<std::size_t>(lf - p)), on_usage);
      p = lf + 1;
      lf = find_lf(p, end);
    }
    keep_tail(std::string_view(p, static_cast<std::size_t>(end - p)));
  }

  // Bytes of the unterminated line waiting for its line feed.
  std::size_t pending() const { return pending_.size(); }

 private:
  static const char* find_lf(const char* p, const char* end) {
    if (p == end) return nullptr;
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  }

  template <class F>
  static void report(std::string_view line, F& on_usage) {
    if (auto usage = sse_line_usage(line)) on_usage(*usage);
  }

  void keep_tail(std::string_view tail) {
    if (tail.empty()) return;
    if (pending_.size() + tail.size() > kMaxPending) {
      release_pending();
      return;
    }
    pending_.append(tail);
  }

  // Empties the buffer and gives back a large allocation, so that many idle
  // streams do not each hold the memory of their longest line.
  void release_pending() {
    if (pending_.capacity() > kKeepCapacity) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  static constexpr std::size_t kKeepCapacity = 4096;
  std::string pending_;
};

}  // namespace varnhold::server
