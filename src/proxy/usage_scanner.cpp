#include "proxy/usage_scanner.hpp"

#include <rapidjson/document.h>

namespace varnhold::proxy {
namespace {

std::optional<std::uint64_t> count(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsUint64()) return std::nullopt;
  return it->value.GetUint64();
}

std::optional<std::uint64_t> cached_in(const rapidjson::Value& object, const char* details) {
  auto it = object.FindMember(details);
  if (it == object.MemberEnd() || !it->value.IsObject()) return std::nullopt;
  return count(it->value, "cached_tokens");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void TokenUsage::update(const TokenUsage& later) {
  if (later.input) input = later.input;
  if (later.output) output = later.output;
  if (later.cache_read) cache_read = later.cache_read;
  if (later.cache_creation) cache_creation = later.cache_creation;
}

TokenUsage parse_usage_object(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  TokenUsage usage;
  if (doc.HasParseError() || !doc.IsObject()) return usage;
  usage.input = count(doc, "prompt_tokens");
  if (auto v = count(doc, "input_tokens")) usage.input = v;
  usage.output = count(doc, "completion_tokens");
  if (auto v = count(doc, "output_tokens")) usage.output = v;
  usage.cache_read = cached_in(doc, "prompt_tokens_details");
  if (auto v = cached_in(doc, "input_tokens_details")) usage.cache_read = v;
  if (auto v = count(doc, "cache_read_input_tokens")) usage.cache_read = v;
  usage.cache_creation = count(doc, "cache_creation_input_tokens");
  return usage;
}

void UsageScanner::feed(std::string_view bytes) {
  if (!event_stream_) {
    for (char c : bytes) on_char(c);
    return;
  }
  for (char c : bytes) on_event_stream_char(c);
}

void UsageScanner::reset_document() {
  depth_ = 0;
  in_string_ = escaped_ = string_is_key_ = false;
  after_ = After::Nothing;
  capture_depth_ = -1;
  captured_.clear();
  last_significant_ = 0;
}

void UsageScanner::on_event_stream_char(char c) {
  if (c == '\n') {
    if (line_ == Line::Start) reset_document();  // a blank line ends the event
    line_ = Line::Start;
    field_.clear();
    return;
  }
  switch (line_) {
    case Line::Start:
    case Line::FieldName:
      if (c == '\r') return;
      if (c == ':') {
        line_ = field_ == "data" ? Line::Data : Line::Skip;
        return;
      }
      field_.push_back(c);
      line_ = field_.size() <= 4 ? Line::FieldName : Line::Skip;
      return;
    case Line::Data:
      on_char(c);
      return;
    case Line::Skip:
      return;
  }
}

void UsageScanner::on_char(char c) {
  if (capture_depth_ >= 0) {
    if (captured_.size() < kMaxUsageBytes)
      captured_.push_back(c);
    else
      capture_overflow_ = true;
  }
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    } else if (string_is_key_ && key_.size() < 8) {
      key_.push_back(c);
    } else {
      key_overflow_ = true;
    }
    if (!in_string_ && string_is_key_) {
      const bool usage_key = key_ == "usage" && !key_overflow_ && capture_depth_ < 0 && depth_ >= 1 && depth_ <= 2;
      after_ = usage_key ? After::UsageKey : After::Nothing;
    }
    return;
  }
  if (is_space(c)) return;
  switch (c) {
    case '"':
      in_string_ = true;
      // A key follows "{" or ",", inside an object.
      string_is_key_ = depth_ > 0 && (last_significant_ == '{' || last_significant_ == ',');
      key_.clear();
      key_overflow_ = false;
      break;
    case ':':
      after_ = after_ == After::UsageKey ? After::UsageColon : After::Nothing;
      break;
    case '{':
    case '[':
      if (c == '{' && after_ == After::UsageColon) {
        capture_depth_ = depth_;
        captured_.assign(1, '{');
        capture_overflow_ = false;
      }
      after_ = After::Nothing;
      ++depth_;
      break;
    case '}':
    case ']':
      if (depth_ > 0) --depth_;
      if (capture_depth_ >= 0 && depth_ == capture_depth_) {
        if (!capture_overflow_) usage_.update(parse_usage_object(captured_));
        capture_depth_ = -1;
        captured_.clear();
      }
      after_ = After::Nothing;
      break;
    default:
      after_ = After::Nothing;
      // Text outside JSON (SSE field names, "[DONE]") starts over at the top.
      if (depth_ == 0) last_significant_ = 0;
      break;
  }
  last_significant_ = c;
}

}  // namespace varnhold::proxy
