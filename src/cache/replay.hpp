#pragma once
// Chat completions answers replayed as the other kind: a stored whole completion as the chunk
// events of a stream, and a stored stream as the whole completion it adds up to. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.hpp"

namespace varnhold::cache {

// The SSE bytes of a stream that delivers `completion_json` (a `chat.completion` object): per
// choice a role chunk, then `reasoning_content` / `reasoning`, `content` and `refusal` chunks when
// present, one chunk per tool call with its index, and a chunk with the finish reason; then the
// usage chunk (empty choices) when `include_usage` and the completion has usage; then
// `data: [DONE]`. Nullopt when the text is not a JSON object with a `choices` array.
std::optional<std::string> whole_to_chat_stream(std::string_view completion_json, bool include_usage);

// The `chat.completion` JSON that the chunk events in `sse_bytes` add up to: texts joined,
// tool calls gathered by index, the last finish reason and the usage of any chunk. Nullopt when
// no chunk with choices is found, an event is not JSON, or the stream carries an error.
std::optional<std::string> chat_stream_to_whole(std::string_view sse_bytes);

// A stored chat answer as a request of kind `stream` takes it: the entry itself when it is of
// that kind, else converted (content type, body and kind changed, the rest kept). Nullopt when
// it cannot be converted.
std::optional<Entry> chat_entry_as(const Entry& stored, bool stream, bool include_usage);

}  // namespace varnhold::cache
