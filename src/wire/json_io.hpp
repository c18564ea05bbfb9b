#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wire/chat.hpp"

// Reading a chat request body into its record and writing a record back out as JSON.
namespace varnhold::wire {

// Why a body could not be read. `Syntax`: the body is not JSON (or nests deeper than 128 levels);
// `Data`: it is JSON that does not fit the request record.
struct ReadError {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  // The reader's message with its place, e.g. "messages[0].content: data did not match any variant of
  // untagged enum MessageContent at line 1 column 57" or "expected `,` or `}` at line 1 column 12".
  std::string message;

  bool operator==(const ReadError&) const = default;
};

// Reads a request body. Keys a record does not model are kept at every level (RawMembers: the value's text as
// received, in received order; a repeated one each time, as it is no key of ours to judge), and so is a
// content part of a type other than text and image_url, whole. The first fault in document order wins, except
// that a null `content` met before its message's `role` is judged when the message ends. An assistant message
// may have null or no `content`; it reads as MessageContent::none().
std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// How a request is written. `local`: for the local model server, which knows the developer role by its older
// name, system.
struct WriteOptions {
  bool local = false;
};

// Writes a request as JSON: the modelled keys compact in record order, unset keys left out, then each
// record's kept keys as received. Content, tool choice and stop in the form they were read (no content as
// null), floats in their shortest 32-bit form, tool parameters as received without the whitespace between
// tokens.
std::string write_chat_request(const ChatCompletionRequest& request, const WriteOptions& options = {});
// Bytes of the JSON text of a `tools` list as write_chat_request writes it.
std::uint64_t tools_json_size(const std::vector<Tool>& tools);

// The refusal text for a body that could not be read: "Failed to parse the request body as JSON: ..." for
// syntax errors, "Failed to deserialize the JSON body into the target type: ..." for data errors.
std::string refusal_text(const ReadError& error);

}  // namespace varnhold::wire
