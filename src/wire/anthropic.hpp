#pragma once
// Anthropic's Messages API as the local model sees it: a Messages request read into a chat
// completions request (the route planner's terms and the local request at once), and the
// local model's chat answer, whole or streamed, written back as a Message or as Messages
// events. Pure: no I/O, no clock, no randomness (callers pass the ids).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat.hpp"

namespace varnhold::wire::anthropic {

// What Varnhold reads of a Messages request.
struct MessagesRequest {
  std::string model;
  bool stream = false;
  std::size_t messages = 0;  // turns as received
  // The conversation as a chat completions request for the client's model: system text as one
  // system message, text and image blocks as content, tool_use blocks as assistant tool calls,
  // tool_result blocks as tool messages (before the rest of their turn); thinking blocks are
  // left out. Client tools become function tools; server tools are left out.
  ChatCompletionRequest chat;
  // The client tools' JSON bytes as received, which count in the local byte budget.
  std::uint64_t tool_bytes = 0;
  // Why the request cannot go to the local model (a forced server tool, a document block);
  // unset when it can.
  std::optional<std::string> remote_only;
};

// Reads a Messages request body; the error is a message for an invalid_request_error.
std::expected<MessagesRequest, std::string> read_messages_request(std::string_view body);

// The size the local byte budget counts for `request`: system text bytes, each other message's
// text bytes plus 200, and the tools' JSON bytes.
std::uint64_t budget_size(const MessagesRequest& request);

// The answer to count_tokens for the local model: {"input_tokens":ceil(size/2)}.
std::string count_tokens_answer(const MessagesRequest& request);

// "toolu_" ids of one answer: `base` (the message id's random part) and the block's index.
std::string tool_use_id(std::string_view base, std::size_t index);

// A whole chat completion written as a Message.
struct WholeMessage {
  std::string body;
  std::vector<std::string> warnings;  // tool calls whose arguments were not a JSON object
};
// `id` is "msg_" + `id_base`; `model` the client's model. Fails when `chat_answer` is not a chat
// completion object.
std::expected<WholeMessage, std::string> message_from_chat(std::string_view chat_answer, std::string_view id_base,
                                                           std::string_view model);

// Turns the local model's chat completion chunks (the event-stream bytes, in any pieces) into
// Messages events. Owned by one relay; each call returns the event bytes to send, maybe none.
class EventWriter {
 public:
  EventWriter(std::string id_base, std::string model);

  // message_start; the first call to feed() writes it too when start() was not called.
  std::string start();
  // The chunks' events; finish() follows by itself once "data: [DONE]" arrives.
  std::string feed(std::string_view bytes);
  // The closing events (the open block's stop, message_delta, message_stop); once.
  std::string finish();
  // An `error` event (api_error) after which the stream ends.
  std::string error(std::string_view message);
  // A ping event, for a silent stream.
  static std::string ping();

  bool finished() const { return finished_; }
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t output_tokens() const { return output_tokens_; }

 private:
  std::string on_chunk(std::string_view json);
  // Ends the open text block, or with `tools` also every open tool block, in block order.
  std::string close_blocks(bool tools);

  std::string id_base_;
  std::string model_;
  std::string line_;  // an incomplete line
  bool started_ = false;
  bool finished_ = false;
  std::size_t blocks_ = 0;                 // blocks opened so far
  std::optional<std::size_t> open_text_;  // the open text block
  // Open tool blocks: the chat tool-call index and the block. A local server may send the
  // deltas of parallel calls interleaved (index 0, 1, 0), so a tool block stays open until
  // text or the end.
  std::vector<std::pair<std::uint64_t, std::size_t>> open_tools_;
  std::vector<std::uint64_t> closed_tools_;
  std::string stop_reason_ = "end_turn";
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
};

// Anthropic's stop reason for a chat finish reason: stop → end_turn, length → max_tokens,
// tool_calls → tool_use; anything else ends the turn.
std::string_view stop_reason(std::string_view finish_reason);

}  // namespace varnhold::wire::anthropic
