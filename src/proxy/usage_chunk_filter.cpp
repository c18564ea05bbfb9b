#include "proxy/usage_chunk_filter.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <utility>

namespace varnhold::proxy {
namespace {

// Reads whether a chunk's top-level "choices" is an empty list and its "usage" an object.
class ChunkShape : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ChunkShape> {
 public:
  bool usage_only() const { return choices_empty_ && usage_object_; }

  bool StartObject() {
    if (depth_ == 1 && key_ == Field::Usage) usage_object_ = true;
    return open(false);
  }
  bool StartArray() { return open(depth_ == 1 && key_ == Field::Choices); }
  bool EndObject(rapidjson::SizeType) { return close(0); }
  bool EndArray(rapidjson::SizeType n) { return close(n); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ == 1) {
      const std::string_view key(str, length);
      key_ = key == "choices" ? Field::Choices : key == "usage" ? Field::Usage : Field::Other;
      // A repeated key counts as its final occurrence.
      if (key_ == Field::Choices) choices_empty_ = false;
      if (key_ == Field::Usage) usage_object_ = false;
    }
    return true;
  }
  bool Default() { return true; }

 private:
  enum class Field { Other, Choices, Usage };
  bool open(bool choices) {
    if (choices) choices_depth_ = depth_ + 1;
    ++depth_;
    return true;
  }
  bool close(rapidjson::SizeType elements) {
    if (depth_ == choices_depth_) {
      choices_empty_ = elements == 0;
      choices_depth_ = -1;
    }
    --depth_;
    return true;
  }

  int depth_ = 0;
  int choices_depth_ = -1;
  Field key_ = Field::Other;
  bool choices_empty_ = false;
  bool usage_object_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when a data line ends the chunk: the text ends with a blank line.
bool ends_with_blank_line(std::string_view text) {
  return text.ends_with("\n\n") || text.ends_with("\n\r\n");
}

}  // namespace

bool UsageChunkFilter::is_usage_only(std::string_view event) {
  if (event.find("\"usage\"") == std::string_view::npos) return false;
  // The data lines' payloads, joined by line feeds as a reader of the stream joins them.
  std::string data;
  std::size_t lines = 0;
  while (!event.empty()) {
    const auto lf = event.find('\n');
    std::string_view line = event.substr(0, lf);
    event.remove_prefix(lf == std::string_view::npos ? event.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;  // the blank line, comments
    if (!line.starts_with("data:")) return false;       // an event of another kind
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (lines++ > 0) data.push_back('\n');
    data.append(line);
  }
  if (data.find('\0') != std::string::npos) return false;
  rapidjson::MemoryStream stream(data.data(), data.size());
  ChunkShape shape;
  rapidjson::Reader reader;
  if (reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(stream, shape).IsError())
    return false;
  return shape.usage_only();
}

bool UsageChunkFilter::could_be_usage_only(std::string_view prefix) {
  // Ruled out by a "choices" list whose first element has begun.
  for (auto at = prefix.find("\"choices\""); at != std::string_view::npos;
       at = prefix.find("\"choices\"", at + 1)) {
    std::size_t i = at + 9;
    while (i < prefix.size() && is_space(prefix[i])) ++i;
    if (i >= prefix.size() || prefix[i] != ':') continue;
    ++i;
    while (i < prefix.size() && is_space(prefix[i])) ++i;
    if (i >= prefix.size() || prefix[i] != '[') continue;
    ++i;
    while (i < prefix.size() && is_space(prefix[i])) ++i;
    if (i < prefix.size() && prefix[i] != ']') return false;
  }
  return true;
}

std::string UsageChunkFilter::feed(std::string chunk) {
  // The common case costs one search: nothing held, no usage in sight, whole events only.
  if (state_ == State::Fresh && line_chars_ == 0 && ends_with_blank_line(chunk) &&
      chunk.find("\"usage\"") == std::string::npos)
    return chunk;

  std::string out;
  std::size_t event_start = 0;  // where the current event's bytes in `chunk` begin
  std::size_t p = 0;
  // Ends the current event at `end` (one past its blank line) and decides on it.
  auto end_event = [&](std::size_t end) {
    const std::string_view piece(chunk.data() + event_start, end - event_start);
    if (state_ == State::Passing) {
      out.append(piece);
    } else {
      std::string event = std::move(held_);
      event.append(piece);
      if (!is_usage_only(event)) out.append(event);
    }
    held_.clear();
    state_ = State::Fresh;
    event_start = end;
  };
  while (p < chunk.size()) {
    const void* found = std::memchr(chunk.data() + p, '\n', chunk.size() - p);
    if (found == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    std::size_t chars = line_chars_;
    for (std::size_t i = p; i < lf; ++i) chars += chunk[i] != '\r';
    line_chars_ = 0;
    p = lf + 1;
    if (chars == 0) end_event(p);  // a blank line ends the event (a stray one is an event of its own)
  }
  for (std::size_t i = p; i < chunk.size(); ++i) line_chars_ += chunk[i] != '\r';

  const std::string_view tail(chunk.data() + event_start, chunk.size() - event_start);
  if (state_ == State::Passing) {
    out.append(tail);
  } else if (!tail.empty()) {
    held_.append(tail);
    state_ = State::Holding;
    if (held_.size() > kMaxHeld || !could_be_usage_only(held_)) {
      out.append(held_);
      held_.clear();
      state_ = State::Passing;
    }
  }
  return out;
}

std::string UsageChunkFilter::finish() {
  state_ = State::Fresh;
  line_chars_ = 0;
  return std::exchange(held_, std::string());
}

}  // namespace varnhold::proxy
