#include "proxy/usage_scanner.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes that change the scanner's state outside strings; the others (numbers, literals,
// commas, white space) only move `last_significant_`.
bool is_structural(char c) {
  return c == '"' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']';
}

const char* find_structural(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), colon = _mm_set1_epi8(':'), open = _mm_set1_epi8('{'),
                close = _mm_set1_epi8('}'), open_array = _mm_set1_epi8('['), close_array = _mm_set1_epi8(']');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, colon)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close))),
        _mm_or_si128(_mm_cmpeq_epi8(v, open_array), _mm_cmpeq_epi8(v, close_array)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && !is_structural(*p)) ++p;
  return p;
}

// The first '"' or '\\' in [p, end), or end. `quote` keeps the first '"' found at or after an
// earlier `p` (end when none; nullptr before the first search), so that a string with many
// escapes is not searched again up to its closing quote after each of them.
const char* find_string_end(const char* p, const char* end, const char*& quote) {
  if (quote == nullptr || quote < p) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    quote = found ? static_cast<const char*>(found) : end;
  }
  const void* backslash = std::memchr(p, '\\', static_cast<std::size_t>(quote - p));
  return backslash ? static_cast<const char*>(backslash) : quote;
}

}  // namespace

void TokenUsage::update(const TokenUsage& later) {
  if (later.input) input = later.input;
  if (later.output) output = later.output;
  if (later.cache_read) cache_read = later.cache_read;
  if (later.cache_creation) cache_creation = later.cache_creation;
}

TokenUsage parse_usage_object(std::string_view json) {
  // A usage object is small: its values and the parser's stack fit on the stack (a larger one
  // takes heap blocks as usual).
  constexpr std::size_t kSpace = 1024;
  char value_space[2 * kSpace];
  char parse_space[kSpace];
  using Pool = rapidjson::MemoryPoolAllocator<>;
  Pool values(value_space, sizeof value_space, kSpace);
  Pool parse_stack(parse_space, sizeof parse_space, kSpace);
  rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool> doc(&values, kSpace / 4, &parse_stack);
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
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (!event_stream_) {
    scan_json(p, end);
    return;
  }
  // Whole events without a "usage" key, fed from an event boundary, leave the state as it was:
  // most chunks of a stream are stepped over with one search.
  if (between_events() && (bytes.ends_with("\n\n") || bytes.ends_with("\n\r\n")) &&
      bytes.find("usage\"") == std::string_view::npos)
    return;
  while (p < end) {
    if (line_ == Line::Data || line_ == Line::Skip) {
      // The rest of the line at once: JSON text, or a field that is not read.
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* stop = newline ? static_cast<const char*>(newline) : end;
      if (line_ == Line::Data) scan_json(p, stop);
      p = stop;
      if (p == end) break;
    }
    on_event_stream_char(*p++);
  }
}

// Byte by byte where the state depends on each byte (keys, escapes, the captured "usage"
// object); runs that cannot change it (string contents, numbers between structural bytes)
// are skipped in one step.
void UsageScanner::scan_json(const char* p, const char* end) {
  const char* quote = nullptr;
  while (p < end) {
    if (in_string_ && string_is_key_ && !key_overflow_ && capture_depth_ < 0 && !escaped_) {
      // A key's plain run at once: its first bytes kept (up to 8, as on_char keeps them), the
      // rest only noted.
      const char* stop = find_string_end(p, end, quote);
      const std::size_t run = static_cast<std::size_t>(stop - p);
      const std::size_t room = 8 - key_.size();
      key_.append(p, std::min(run, room));
      if (run > room) key_overflow_ = true;
      if (stop == end) break;
      on_char(*stop);
      p = stop + 1;
      continue;
    }
    if (capture_depth_ >= 0 || escaped_ || (in_string_ && string_is_key_ && !key_overflow_)) {
      on_char(*p++);
      continue;
    }
    const char* stop;
    if (in_string_) {
      stop = find_string_end(p, end, quote);
    } else {
      stop = find_structural(p, end);
      const char* last = stop;
      while (last > p && is_space(last[-1])) --last;
      if (last > p) {
        after_ = After::Nothing;
        last_significant_ = last[-1];
      }
    }
    if (stop == end) break;
    on_char(*stop);
    p = stop + 1;
  }
}

bool UsageScanner::between_events() const {
  return line_ == Line::Start && field_.empty() && depth_ == 0 && !in_string_ && capture_depth_ < 0 &&
         after_ == After::Nothing;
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
