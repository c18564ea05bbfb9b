#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/raw_json.hpp"

// Records of the chat completions protocol as the service reads them from a client and writes them to the
// local model server or a remote upstream. All records are plain values: copying one copies everything in it.
// Each object record keeps the keys it does not model in `extra`, written back after the modelled ones.
namespace varnhold::wire {

// `Developer` is the newer name of `System` for instructions from the application; local model servers know
// only the older one.
enum class MessageRole { System, User, Assistant, Tool, Developer };

// Every role, in the order messages name them.
inline constexpr MessageRole kMessageRoles[] = {MessageRole::System, MessageRole::User,
                                                MessageRole::Assistant, MessageRole::Tool,
                                                MessageRole::Developer};

// The wire text of a role: "system", "user", "assistant", "tool" or "developer".
std::string_view role_name(MessageRole role);

// True for the roles that carry instructions rather than a turn of the conversation: system and developer.
bool is_system_like(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  RawMembers extra{};

  bool operator==(const ImageUrl&) const = default;
};

// One element of a content list: a text part, an image part, or a part of any other `type` (audio, a file, a
// refusal, ...), which is kept whole as received and adds no text.
struct ContentPart {
  enum class Type { Text, ImageUrl, Other };
  Type type = Type::Text;
  std::string text;          // used by text parts
  wire::ImageUrl image_url;  // used by image parts
  std::string raw;           // used by other parts: the whole part, one JSON object as received
  RawMembers extra{};        // text and image parts

  static ContentPart make_text(std::string text);
  static ContentPart make_image(wire::ImageUrl image);
  static ContentPart make_other(std::string raw);

  bool operator==(const ContentPart&) const = default;
};

// A message body: plain text, a list of parts, or none at all (an assistant message that only calls tools or
// refuses). Remembers which form it was given in, so it is written back in that form. Owned by its message.
class MessageContent {
 public:
  MessageContent() = default;  // empty text
  MessageContent(std::string text) : value_(std::move(text)) {}
  MessageContent(const char* text) : value_(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}
  // No content: written as null, no text.
  static MessageContent none() {
    MessageContent content;
    content.value_ = std::monostate{};
    return content;
  }

  bool is_text() const { return value_.index() == 0; }
  bool is_none() const { return value_.index() == 2; }
  // The text form; empty for the other forms.
  const std::string& text() const;
  // The parts form; empty for the other forms.
  const std::vector<ContentPart>& parts() const;
  std::string& mutable_text() { return std::get<std::string>(value_); }
  std::vector<ContentPart>& mutable_parts() { return std::get<std::vector<ContentPart>>(value_); }

  // The plain text: the text itself, or the text parts joined by one newline (other parts add nothing), or
  // empty when there is no content.
  std::string text_content() const;
  // Length in bytes of text_content(), computed without building it.
  std::uint64_t text_size() const;
  // True when `needle` occurs in text_content(), byte for byte; the empty needle is always contained.
  bool contains(std::string_view needle) const;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, std::vector<ContentPart>, std::monostate> value_;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text, not parsed
  RawMembers extra{};

  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  RawMembers extra{};

  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  RawMembers extra{};

  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  RawJson parameters;  // any JSON value, passed on unchanged; empty text when absent
  RawMembers extra{};

  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  RawMembers extra{};

  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  RawMembers extra{};

  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  RawMembers extra{};

  bool operator==(const ToolChoiceObject&) const = default;
};

// Tool selection: a plain string such as "auto", or an object naming a function. Kept in the form read.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;

  bool is_string() const { return value.index() == 0; }

  bool operator==(const ToolChoice&) const = default;
};

// Stop sequences: one string or a list of them. Kept in the form read.
struct Stop {
  std::variant<std::string, std::vector<std::string>> value;

  bool operator==(const Stop&) const = default;
};

struct StreamOptions {
  bool include_usage = false;
  RawMembers extra{};

  bool operator==(const StreamOptions&) const = default;
};

// The request body of a chat completion. Owned by the request that carried it. Routing may replace `model`
// and `messages` and add `stream_options`; the kept keys stay as they are.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;
  RawMembers extra{};

  bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace varnhold::wire
