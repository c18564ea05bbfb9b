#pragma once
// The I/O-free scanner that finds token usage in the bytes of a server-sent event
// stream. Header-only so that the fuzz target can build it alone; it pulls in
// RapidJSON, so include it from implementation files only (sse_tap.hpp does not).

#include "proxy/usage.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// Usage reported by one complete line (without its line feed; a trailing carriage
// return is ignored). Only a line that starts with "data:" whose JSON payload holds
// both counts, not both 0, yields a value.
inline std::optional<Usage> sse_line_usage(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  std::string_view payload = line.substr(kData.size());
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  // The key is spelled literally unless some letter of it is a \u escape, so
  // content deltas that name neither skip the parse and give the same result.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  // A NUL byte is never valid JSON text, but the reader would take it for the end.
  if (payload.find('\0') != std::string_view::npos) return std::nullopt;

  const auto fields = read_usage<rapidjson::kParseValidateEncodingFlag>(payload);
  if (!fields || !fields->prompt || !fields->completion) return std::nullopt;
  if (*fields->prompt == 0 && *fields->completion == 0) return std::nullopt;
  return Usage{*fields->prompt, *fields->completion, fields->cached.value_or(0)};
}

// Splits a byte stream into lines and reports the usage of each complete one.
// Keeps only the unterminated tail, at most kMaxPending bytes: a longer tail is
// dropped and the bytes up to its line feed are then scanned as a line of their own.
// Owned by one tap; not thread-safe.
class SseUsageScanner {
 public:
  static constexpr std::size_t kMaxPending = 65536;

  // Calls on_usage(Usage) for every usage line completed by `chunk`.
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

}  // namespace varnhold::proxy
