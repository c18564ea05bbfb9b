/*
 * Gathers the bytes of an answer as they arrive and, for a stream, watches its complete lines for
 * the event that ends it. add() appends and calls scan_lines(), which passes each finished line to
 * line(); that sets ended_ by the door's own end mark. take() gives the bytes out when the limit
 * was kept and ended() holds.
 */
#include "cache/recorder.hpp"

#include <rapidjson/document.h>

namespace varnhold::cache {
namespace {

std::string_view after_prefix(std::string_view line, std::string_view field) {
  line.remove_prefix(field.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

// The top-level "type" of a JSON object, when it is `name`.
bool has_type(std::string_view json, std::string_view name) {
  if (json.find(name) == std::string_view::npos) return false;  // most events: no parse
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  const auto type = doc.FindMember("type");
  return type != doc.MemberEnd() && type->value.IsString() &&
         std::string_view(type->value.GetString(), type->value.GetStringLength()) == name;
}

}  // namespace

Recorder::Recorder(Door door, bool stream, std::size_t max_bytes)
    : door_(door), stream_(stream), max_bytes_(max_bytes) {}

void Recorder::add(std::string_view bytes) {
  if (over_limit_) return;
  // Subtracting cannot wrap, since what is held never exceeds max_bytes_. With a limit of 10 and 8
  // bytes held, 2 more fit and 3 do not.
  if (bytes.size() > max_bytes_ - bytes_.size()) {
    over_limit_ = true;
    // Swapping with a temporary frees the memory, which clear() would keep allocated.
    std::string().swap(bytes_);
    return;
  }
  bytes_.append(bytes);
  if (stream_ && !ended_) scan_lines();
}

void Recorder::scan_lines() {
  for (;;) {
    const auto lf = bytes_.find('\n', scanned_);
    // An unfinished line waits here: scanned_ stays at its start until a later add() brings the
    // line feed.
    if (lf == std::string::npos) return;
    std::string_view text(bytes_.data() + scanned_, lf - scanned_);
    if (text.ends_with('\r')) text.remove_suffix(1);
    scanned_ = lf + 1;
    line(text);
    if (ended_) return;
  }
}

void Recorder::line(std::string_view text) {
  std::string_view terminal;
  switch (door_) {
    case Door::chat:
      if (text.starts_with("data:")) ended_ = after_prefix(text, "data:") == "[DONE]";
      return;
    case Door::responses: terminal = "response.completed"; break;
    case Door::messages: terminal = "message_stop"; break;
    case Door::embeddings: return;  // embeddings are never streamed
  }
  // The data line, not the `event:` line before it: a stream cut between the two did not end.
  if (text.starts_with("data:")) ended_ = has_type(after_prefix(text, "data:"), terminal);
}

std::optional<std::string> Recorder::take() {
  if (over_limit_ || !ended()) return std::nullopt;
  scanned_ = 0;
  return std::move(bytes_);
}

}  // namespace varnhold::cache
