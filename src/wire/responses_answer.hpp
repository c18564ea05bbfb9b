#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/responses.hpp"

// The local model's chat completion answers as the Responses protocol gives them: a whole answer as a Response
// object, a streamed one as the sequence of Responses events. Pure: no I/O, no clock, no randomness; the
// caller gives the response's id and time.
namespace varnhold::wire {

// What a Response object says besides its output.
struct ResponseFrame {
  std::string id;  // "resp_...": item ids are made from it
  std::int64_t created_at = 0;
  std::string model;
  ResponseEcho echo;
  std::set<std::string, std::less<>> custom_tools;  // calls of these go back as custom_tool_call items
  std::map<std::string, std::string, std::less<>> tool_namespaces;  // calls of these name their namespace
};

// The Response object for a whole chat completion answer, or what is wrong with the answer.
std::expected<std::string, std::string> response_from_chat(const ResponseFrame& frame, std::string_view chat_answer);

// Turns the bytes of a streamed chat completion answer into Responses events ("event: TYPE" and
// "data: {"type":TYPE,"sequence_number":N,...}"). Bytes may be cut anywhere. One per answer.
class ResponseEventWriter {
 public:
  explicit ResponseEventWriter(ResponseFrame frame);

  // The events that the complete lines of `chunk` make. The first events of the stream go out
  // as soon as there are any: the rest of that chunk is held back for more().
  std::string feed(std::string_view chunk);
  // The events of the bytes held back, if any; empty once none are left.
  std::string more();
  // The stream ended: the open items close, then "response.completed" (or "response.incomplete" when the
  // answer stopped at its token limit) with the full response.
  std::string finish();
  // The stream broke off: "response.failed" with the error. The same when the local server reports an
  // error in the stream; nothing comes after it.
  std::string fail(std::string_view message);

  // Tokens as the answer's usage reported them; zero until then.
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t output_tokens() const { return output_tokens_; }
  // True once the stream ended with "response.failed".
  bool failed() const { return failed_; }

  struct Item {
    enum class Kind { Message, FunctionCall, CustomToolCall };
    Kind kind = Kind::Message;
    std::string id;
    std::string text;  // message text, or the call's arguments
    std::string call_id;
    std::string name;
    bool done = false;
    std::string tool_namespace;  // of a call of a namespaced tool
  };

 private:
  void consume(std::string_view chunk, std::string& out);
  void line(std::string_view line, std::string& out);
  void start(std::string& out);
  void text_delta(std::string_view delta, std::string& out);
  void tool_delta(std::size_t index, std::string_view id, std::string_view name, std::string_view arguments,
                  std::string& out);
  void close_open(std::string& out);
  void close_item(std::size_t index, std::string& out);
  std::string& event(std::string& out, std::string_view type);
  std::size_t add_item(Item item, std::string& out);

  ResponseFrame frame_;
  std::string pending_;  // an unfinished line
  std::string held_;     // complete lines not read yet
  bool first_out_ = false;  // the first events went out
  std::vector<Item> items_;
  std::optional<std::size_t> open_message_;  // the message item that takes text deltas
  // The tool call items still taking argument deltas: a local server may send the deltas of
  // parallel calls interleaved (index 0, 1, 0), so a call stays open until text or the end.
  std::vector<std::size_t> open_calls_;
  std::vector<std::pair<std::size_t, std::size_t>> tool_items_;  // the chat tool call's index -> item
  std::optional<std::string> finish_reason_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool usage_ = false;
  std::uint64_t sequence_ = 0;
  bool started_ = false;
  bool over_ = false;  // the last event went out
  bool failed_ = false;
};

}  // namespace varnhold::wire
