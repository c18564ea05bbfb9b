#pragma once
// The one reader of token usage, for whole JSON answers and for the JSON payload of
// server-sent events alike. Header-only so that the fuzz targets can build it alone; it
// pulls in RapidJSON, so include it from implementation files only.

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/in_place_stream.hpp"

namespace varnhold::proxy {

// The counts found in a document's top-level "usage" object; a count that is missing or
// not a count stays unset.
struct UsageFields {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
  std::optional<std::uint64_t> cached;  // "prompt_tokens_details" / "cached_tokens"

  bool operator==(const UsageFields&) const = default;
};

struct Usage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cached = 0;  // of the prompt tokens, those the upstream served from its cache

  bool operator==(const Usage&) const = default;
};

namespace usage_detail {

// Reads "usage" / "prompt_tokens", "usage" / "completion_tokens" and
// "usage" / "prompt_tokens_details" / "cached_tokens" from the events of one JSON
// document. A repeated key counts as its final occurrence, as most readers of the
// same stream see it. Only non-negative integers that fit 64 bits are counts:
// fractions (also 12.0), negatives, strings and null are not.
class UsageHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, UsageHandler> {
 public:
  UsageFields result() const {
    if (!usage_is_object_) return {};
    return UsageFields{prompt_, completion_, cached_};
  }

  bool StartObject() {
    if (depth_ == 1 && root_key_is_usage_) {
      start_usage(true);
    } else if (depth_ == 2 && in_usage_ && details_key_) {
      in_details_ = true;
      cached_key_ = false;
      cached_.reset();
    } else {
      value(std::nullopt);
    }
    ++depth_;
    return true;
  }
  bool StartArray() {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view key(str, length);
    if (depth_ == 1) root_key_is_usage_ = key == "usage";
    if (depth_ == 2 && in_usage_) {
      usage_key_ = key == "prompt_tokens" ? &prompt_ : key == "completion_tokens" ? &completion_ : nullptr;
      details_key_ = key == "prompt_tokens_details";
    }
    if (depth_ == 3 && in_details_) cached_key_ = key == "cached_tokens";
    return true;
  }

  bool Uint(unsigned n) { return value(n); }
  bool Uint64(std::uint64_t n) { return value(n); }
  bool Int(int n) { return value(n >= 0 ? std::optional<std::uint64_t>(n) : std::nullopt); }
  bool Int64(std::int64_t n) { return value(n >= 0 ? std::optional<std::uint64_t>(n) : std::nullopt); }
  // Null, booleans, fractions and strings: present but not a count.
  bool Default() { return value(std::nullopt); }

 private:
  void start_usage(bool is_object) {
    usage_is_object_ = is_object;
    in_usage_ = is_object;
    prompt_.reset();
    completion_.reset();
    cached_.reset();
  }

  // A value that is not the start of the usage object.
  bool value(std::optional<std::uint64_t> n) {
    if (depth_ == 1 && root_key_is_usage_) start_usage(false);
    if (depth_ == 2 && in_usage_ && usage_key_ != nullptr) *usage_key_ = n;
    if (depth_ == 2 && in_usage_ && details_key_) cached_.reset();  // details that are not an object
    if (depth_ == 3 && in_details_ && cached_key_) cached_ = n;
    return true;
  }

  bool end() {
    --depth_;
    if (depth_ == 1) in_usage_ = false;
    if (depth_ == 2) in_details_ = false;
    return true;
  }

  int depth_ = 0;
  bool root_key_is_usage_ = false;
  bool usage_is_object_ = false;
  bool in_usage_ = false;
  std::optional<std::uint64_t>* usage_key_ = nullptr;
  bool details_key_ = false;  // the usage key being read is "prompt_tokens_details"
  bool in_details_ = false;
  bool cached_key_ = false;  // the details key being read is "cached_tokens"
  std::optional<std::uint64_t> prompt_;
  std::optional<std::uint64_t> completion_;
  std::optional<std::uint64_t> cached_;
};

}  // namespace usage_detail

// The usage of one JSON document, or nullopt when `json` is not JSON. Parsing is
// iterative, so deep nesting cannot exhaust the stack; `Flags` adds RapidJSON parse flags.
template <unsigned Flags = 0>
std::optional<UsageFields> read_usage(std::string_view json) {
  rapidjson::MemoryStream stream(json.data(), json.size());
  usage_detail::UsageHandler handler;
  rapidjson::Reader reader;
  if (reader.Parse<rapidjson::kParseIterativeFlag | Flags>(stream, handler).IsError()) return std::nullopt;
  return handler.result();
}

// The usage of a whole JSON answer: each count 0 unless present; nullopt when the body is
// not JSON. Bytes after the first JSON value are not looked at.
// Read in place in a copy: strings are then stepped over a word at a time instead of being
// copied byte by byte (a NUL ends the text here as it does for read_usage).
inline std::optional<Usage> usage_from_body(std::string_view body) {
  std::string copy(body);
  wire::InPlaceStream stream(copy.data(), copy.data() + copy.size());
  usage_detail::UsageHandler handler;
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  if (reader.Parse<kFlags>(stream, handler).IsError()) return std::nullopt;
  const UsageFields fields = handler.result();
  return Usage{fields.prompt.value_or(0), fields.completion.value_or(0), fields.cached.value_or(0)};
}

}  // namespace varnhold::proxy
