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

// Reads a request body. Unknown keys are dropped at every level; the first fault in document order wins,
// except that a null `content` met before its message's `role` is judged when the message ends. An assistant
// message may have null or no `content`; it reads as MessageContent::none().
std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// How a request is written. `local`: for the local model server, which knows the developer role by its older
// name, system.
struct WriteOptions {
  bool local = false;
};

// Writes a request as compact JSON: keys in record order, unset keys left out, content and tool choice in
// the form they were read (no content as null), floats in their shortest 32-bit form, tool parameters as
// received.
std::string write_chat_request(const ChatCompletionRequest& request, const WriteOptions& options = {});

// The refusal text for a body that could not be read: "Failed to parse the request body as JSON: ..." for
// syntax errors, "Failed to deserialize the JSON body into the target type: ..." for data errors.
std::string refusal_text(const ReadError& error);

}  // namespace varnhold::wire
