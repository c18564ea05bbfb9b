// Reads a chat request body straight into its record with RapidJSON's event reader (iterative, so deep
// nesting costs heap, not stack), keeping the byte position of every event for the error messages.

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/float_text.hpp"
#include "wire/json_io.hpp"
#include "wire/json_text.hpp"
#include "wire/reader_paths.hpp"
#include "wire/syntax_error.hpp"

namespace varnhold::wire {

namespace {

using rapidjson::SizeType;

// Bodies already known to be valid UTF-8 are read in place in a copy; others are read with the tokenizer's
// own validation, which also tells where the first invalid byte is.
constexpr unsigned kInPlaceFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned kValidatingFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                                      rapidjson::kParseNumbersAsStringsFlag;
// Arrays and objects may nest this deep, the outermost value counting as one.
constexpr std::size_t kMaxDepth = 128;

constexpr std::string_view kContentMismatch =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kToolChoiceMismatch = "data did not match any variant of untagged enum ToolChoice";

// What a value must be. The Opt kinds fill a std::optional and accept null as "not set".
enum class Want : std::uint8_t {
  Ignore,
  String,
  OptString,
  OptF32,
  OptU32,
  Bool,
  OptBool,
  Role,
  PartType,
  Content,
  OptToolChoice,  // untagged alternatives
  Parameters,
  PartField,  // kept as raw text
  Request,
  Message,
  Part,
  ImageUrl,
  ToolCall,
  ToolCallFunction,
  Tool,
  ToolFunction,
  ToolChoiceObject,
  ToolChoiceFunction,
  OptStreamOptions,
  Messages,
  Parts,
  OptToolCalls,
  OptTools,
  OptStop,
};

bool is_optional(Want want) {
  switch (want) {
    case Want::OptString:
    case Want::OptF32:
    case Want::OptU32:
    case Want::OptBool:
    case Want::OptToolChoice:
    case Want::OptStreamOptions:
    case Want::OptToolCalls:
    case Want::OptTools:
    case Want::OptStop:
      return true;
    default:
      return false;
  }
}

std::string_view expectation(Want want) {
  switch (want) {
    case Want::String:
    case Want::OptString:
      return "a string";
    case Want::OptF32:
      return "f32";
    case Want::OptU32:
      return "u32";
    case Want::Bool:
    case Want::OptBool:
      return "a boolean";
    case Want::Role:
      return "enum MessageRole";
    case Want::PartType:
      return "variant identifier";
    case Want::Request:
      return "struct ChatCompletionRequest";
    case Want::Message:
      return "struct ChatMessage";
    case Want::Part:
      return "internally tagged enum ContentPart";
    case Want::ImageUrl:
      return "struct ImageUrl";
    case Want::ToolCall:
      return "struct ToolCall";
    case Want::ToolCallFunction:
      return "struct ToolCallFunction";
    case Want::Tool:
      return "struct Tool";
    case Want::ToolFunction:
      return "struct ToolFunction";
    case Want::ToolChoiceObject:
      return "struct ToolChoiceObject";
    case Want::ToolChoiceFunction:
      return "struct ToolChoiceFunction";
    case Want::OptStreamOptions:
      return "struct StreamOptions";
    default:
      return "a sequence";
  }
}

// A record's known key: its name, what its value must be, and whether it must be present.
struct FieldSpec {
  std::string_view name;
  Want want;
  bool required;
};

constexpr FieldSpec kRequestFields[] = {{"model", Want::String, true},
                                        {"messages", Want::Messages, true},
                                        {"temperature", Want::OptF32, false},
                                        {"top_p", Want::OptF32, false},
                                        {"max_tokens", Want::OptU32, false},
                                        {"stream", Want::OptBool, false},
                                        {"stream_options", Want::OptStreamOptions, false},
                                        {"tools", Want::OptTools, false},
                                        {"tool_choice", Want::OptToolChoice, false},
                                        {"stop", Want::OptStop, false}};
constexpr FieldSpec kMessageFields[] = {{"role", Want::Role, true},
                                        {"content", Want::Content, true},
                                        {"name", Want::OptString, false},
                                        {"tool_call_id", Want::OptString, false},
                                        {"tool_calls", Want::OptToolCalls, false}};
constexpr FieldSpec kImageUrlFields[] = {{"url", Want::String, true}, {"detail", Want::OptString, false}};
constexpr FieldSpec kToolCallFields[] = {
    {"id", Want::String, true}, {"type", Want::String, true}, {"function", Want::ToolCallFunction, true}};
constexpr FieldSpec kToolCallFunctionFields[] = {{"name", Want::String, true},
                                                 {"arguments", Want::String, true}};
constexpr FieldSpec kToolFields[] = {{"type", Want::String, true}, {"function", Want::ToolFunction, true}};
constexpr FieldSpec kToolFunctionFields[] = {{"name", Want::String, true},
                                             {"description", Want::String, true},
                                             {"parameters", Want::Parameters, true}};
constexpr FieldSpec kToolChoiceObjectFields[] = {{"type", Want::String, true},
                                                 {"function", Want::ToolChoiceFunction, true}};
constexpr FieldSpec kToolChoiceFunctionFields[] = {{"name", Want::String, true}};
constexpr FieldSpec kStreamOptionsFields[] = {{"include_usage", Want::Bool, true}};

std::span<const FieldSpec> fields_of(Want record) {
  switch (record) {
    case Want::Request:
      return kRequestFields;
    case Want::Message:
      return kMessageFields;
    case Want::ImageUrl:
      return kImageUrlFields;
    case Want::ToolCall:
      return kToolCallFields;
    case Want::ToolCallFunction:
      return kToolCallFunctionFields;
    case Want::Tool:
      return kToolFields;
    case Want::ToolFunction:
      return kToolFunctionFields;
    case Want::ToolChoiceObject:
      return kToolChoiceObjectFields;
    case Want::ToolChoiceFunction:
      return kToolChoiceFunctionFields;
    case Want::OptStreamOptions:
      return kStreamOptionsFields;
    default:
      return {};
  }
}

// Where the value of field `index` of a record lives.
void* field_target(Want record, void* object, std::size_t index) {
  switch (record) {
    case Want::Request: {
      auto& r = *static_cast<ChatCompletionRequest*>(object);
      void* targets[] = {&r.model,  &r.messages,       &r.temperature, &r.top_p,       &r.max_tokens,
                         &r.stream, &r.stream_options, &r.tools,       &r.tool_choice, &r.stop};
      return targets[index];
    }
    case Want::Message: {
      auto& m = *static_cast<ChatMessage*>(object);
      void* targets[] = {&m.role, &m.content, &m.name, &m.tool_call_id, &m.tool_calls};
      return targets[index];
    }
    case Want::ImageUrl: {
      auto& i = *static_cast<ImageUrl*>(object);
      void* targets[] = {&i.url, &i.detail};
      return targets[index];
    }
    case Want::ToolCall: {
      auto& c = *static_cast<ToolCall*>(object);
      void* targets[] = {&c.id, &c.type, &c.function};
      return targets[index];
    }
    case Want::ToolCallFunction: {
      auto& f = *static_cast<ToolCallFunction*>(object);
      void* targets[] = {&f.name, &f.arguments};
      return targets[index];
    }
    case Want::Tool: {
      auto& t = *static_cast<Tool*>(object);
      void* targets[] = {&t.type, &t.function};
      return targets[index];
    }
    case Want::ToolFunction: {
      auto& f = *static_cast<ToolFunction*>(object);
      void* targets[] = {&f.name, &f.description, &f.parameters};
      return targets[index];
    }
    case Want::ToolChoiceObject: {
      auto& o = *static_cast<ToolChoiceObject*>(object);
      void* targets[] = {&o.type, &o.function};
      return targets[index];
    }
    case Want::ToolChoiceFunction:
      return &static_cast<ToolChoiceFunction*>(object)->name;
    case Want::OptStreamOptions:
      return &static_cast<StreamOptions*>(object)->include_usage;
    default:
      return nullptr;
  }
}

struct Slot {
  Want want = Want::Ignore;
  void* target = nullptr;
  const char* name = nullptr;  // the value's key in its record, for error paths
  std::uint8_t aux = 0;        // PartField: 0 for `text`, 1 for `image_url`
};

template <typename T>
T& as(const Slot& slot) {
  return *static_cast<T*>(slot.target);
}

struct Token {
  enum class Kind { Null, Bool, Number, String } kind;
  std::string_view text;  // numbers and strings
  bool flag = false;      // booleans
};

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// How a number names itself in a message: "integer `5`" or "floating point `1.5`".
std::string number_unexpected(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (is_integer_text(text)) {
    if (text.front() == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc() && value != 0)
        return fmt::format("integer `{}`", value);
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return fmt::format("integer `{}`", value);
    }
  }
  double value = 0;
  if (std::from_chars(first, last, value).ec == std::errc())
    return fmt::format("floating point `{}`", plain_double_text(value));
  return fmt::format("floating point `{}`", text);
}

std::string unexpected(const Token& token) {
  switch (token.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Bool:
      return token.flag ? "boolean `true`" : "boolean `false`";
    case Token::Kind::Number:
      return number_unexpected(token.text);
    case Token::Kind::String:
      return "string " + detail::quoted_for_message(token.text);
  }
  return "null";
}

// True when a number too large or too small for a float is small: its leading digit stands after the
// decimal point.
bool is_tiny_number(std::string_view text) {
  const std::size_t e_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e_at);
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view exp_text = text.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    const bool negative = !exp_text.empty() && exp_text.front() == '-';
    if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec != std::errc())
      exponent = negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  long long integer_digits = 0;
  long long leading_zeros = 0;  // zeros after the point before the first other digit
  bool seen_point = false;
  bool seen_nonzero = false;
  for (const char c : mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0') seen_nonzero = true;
      if (!seen_point && (seen_nonzero || c != '0')) ++integer_digits;
      if (seen_point && !seen_nonzero) ++leading_zeros;
    }
  }
  const long long lead = (integer_digits > 0 ? integer_digits - 1 : -leading_zeros - 1) + exponent;
  return lead < 0;
}

std::optional<ReadError> read_into(std::string_view body, Slot root);

// One event reader per body; fills the record given as root slot. `Stream` is the tokenizer's input, asked
// for byte positions. Lives on the reading call's stack.
template <typename Stream>
class RequestHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestHandler<Stream>> {
 public:
  RequestHandler(std::string_view body, Slot root, Stream& stream)
      : body_(body), root_(root), stream_(stream) {
    frames_.reserve(16);
  }

  bool Null() { return on_scalar(Token{Token::Kind::Null, {}}); }
  bool Bool(bool value) { return on_scalar(Token{Token::Kind::Bool, {}, value}); }
  bool RawNumber(const char*, SizeType length, bool) {
    // The number's text is taken from the body: in-place reading hands over a wrong pointer for numbers.
    const std::size_t end = stream_.Tell();
    return on_scalar(Token{Token::Kind::Number, body_.substr(end - length, length)});
  }
  bool String(const char* text, SizeType length, bool) {
    const std::string_view value(text, length);
    if (has_lone_surrogate(value)) return fail_syntax("lone leading surrogate in hex escape", stream_.Tell());
    return on_scalar(Token{Token::Kind::String, value});
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view key(text, length);
    if (has_lone_surrogate(key)) return fail_syntax("lone leading surrogate in hex escape", stream_.Tell());
    return on_key(key);
  }
  bool StartObject() { return on_open(false); }
  bool StartArray() { return on_open(true); }
  bool EndObject(SizeType) { return on_close(); }
  bool EndArray(SizeType) { return on_close(); }

  std::optional<ReadError>& error() { return error_; }

 private:
  enum class FrameKind : std::uint8_t { Record, List, Skip, Raw };
  enum class PartKind : std::uint8_t { Unknown, Text, Image };

  // One open array or object (a Skip or Raw frame stands for a whole ignored or captured value).
  struct Frame {
    FrameKind kind = FrameKind::Skip;
    Want want = Want::Ignore;  // Record/List: which one; Raw: Parameters or PartField
    bool untagged = false;     // a data error inside becomes the untagged-alternative error of this value
    bool reports = false;      // Skip: raises the deferred error when the value ends
    std::uint8_t aux = 0;
    std::uint32_t seen = 0;   // Record: a bit per known key met
    std::uint32_t count = 0;  // List: elements begun; Skip and Raw: containers open
    void* target = nullptr;
    Slot pending;           // Record: where the value after the last key goes
    std::size_t start = 0;  // Raw: offset of the value's first byte
    // Content parts: the tag may come after the other keys, whose text is then kept until the end.
    PartKind part = PartKind::Unknown;
    bool repeated_text = false;
    bool repeated_image = false;
    std::string_view raw_text;
    std::string_view raw_image;
  };

  struct Deferred {
    std::string message;
    std::string path;
  };

  static bool has_lone_surrogate(std::string_view text) {
    // An escaped low surrogate without its high half decodes to ED A0..BF, never valid UTF-8.
    for (auto at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1))
      if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
    return false;
  }

  // The dotted path of the value held by frames_[0..count): keys and [i] for list items.
  std::string path(std::size_t count) const {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      const Frame& frame = frames_[i];
      if (frame.kind == FrameKind::Record && frame.pending.name != nullptr) {
        if (!out.empty()) out.push_back('.');
        out += frame.pending.name;
      } else if (frame.kind == FrameKind::List) {
        out += fmt::format("[{}]", frame.count - 1);
      }
    }
    return out;
  }
  std::string value_path() const { return path(frames_.size()); }
  std::string record_path() const { return path(frames_.size() - 1); }

  bool fail_syntax(std::string_view message, std::size_t index) {
    error_ = ReadError{ReadError::Kind::Syntax, std::string(message) + detail::position_text(body_, index)};
    return false;
  }

  bool fail_final(std::string_view message, const std::string& where, std::size_t end) {
    std::string text = where.empty() ? std::string() : where + ": ";
    text += message;
    text += detail::position_text(body_, end);
    error_ = ReadError{ReadError::Kind::Data, std::move(text)};
    return false;
  }

  // A data error. Inside an untagged alternative (a content list, a tool choice object) it becomes that
  // value's own mismatch error, reported where the value ends, so the rest of the value is skipped first.
  bool fail(std::string_view message, const std::string& where, std::size_t end) {
    for (std::size_t k = frames_.size(); k-- > 0;) {
      if (!frames_[k].untagged) continue;
      std::uint32_t open = 0;
      for (std::size_t i = k; i < frames_.size(); ++i) {
        const Frame& frame = frames_[i];
        open += (frame.kind == FrameKind::Skip || frame.kind == FrameKind::Raw) ? frame.count : 1;
      }
      const std::string_view mismatch =
          frames_[k].want == Want::Parts ? kContentMismatch : kToolChoiceMismatch;
      deferred_ = Deferred{std::string(mismatch), path(k)};
      frames_.resize(k);
      push_skip(open, true);
      return true;
    }
    return fail_final(message, where, end);
  }

  bool fail_type(std::string_view what, Want want, std::size_t end) {
    return fail(fmt::format("invalid type: {}, expected {}", what, expectation(want)), value_path(), end);
  }

  void push_skip(std::uint32_t open, bool reports) {
    Frame frame;
    frame.kind = FrameKind::Skip;
    frame.count = open;
    frame.reports = reports;
    frames_.push_back(frame);
  }

  // Skips the container that just opened and reports `message` at its end.
  bool defer(std::string message, std::string where) {
    deferred_ = Deferred{std::move(message), std::move(where)};
    push_skip(1, true);
    return true;
  }

  void push_record(Want want, void* target, bool untagged = false) {
    Frame frame;
    frame.kind = FrameKind::Record;
    frame.want = want;
    frame.target = target;
    frame.untagged = untagged;
    frames_.push_back(frame);
  }

  void push_list(Want want, void* target, bool untagged = false) {
    Frame frame;
    frame.kind = FrameKind::List;
    frame.want = want;
    frame.target = target;
    frame.untagged = untagged;
    frames_.push_back(frame);
  }

  bool skipping() const {
    return !frames_.empty() &&
           (frames_.back().kind == FrameKind::Skip || frames_.back().kind == FrameKind::Raw);
  }

  // Where the next value goes: the root, the field after the last key, or a new list element.
  Slot next_slot() {
    if (frames_.empty()) return root_;
    Frame& top = frames_.back();
    if (top.kind == FrameKind::Record) return top.pending;
    ++top.count;
    switch (top.want) {
      case Want::Messages: {
        auto& list = *static_cast<std::vector<ChatMessage>*>(top.target);
        return Slot{Want::Message, &list.emplace_back()};
      }
      case Want::Parts: {
        auto& list = *static_cast<std::vector<ContentPart>*>(top.target);
        return Slot{Want::Part, &list.emplace_back()};
      }
      case Want::OptToolCalls: {
        auto& list = *static_cast<std::vector<ToolCall>*>(top.target);
        return Slot{Want::ToolCall, &list.emplace_back()};
      }
      case Want::OptTools: {
        auto& list = *static_cast<std::vector<Tool>*>(top.target);
        return Slot{Want::Tool, &list.emplace_back()};
      }
      case Want::OptStop: {
        auto& list = *static_cast<std::vector<std::string>*>(top.target);
        return Slot{Want::String, &list.emplace_back()};
      }
      default:
        return Slot{};
    }
  }

  // Offset of the first byte of the value that follows the last key.
  std::size_t value_start() const {
    std::size_t at = key_end_;
    while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t' || body_[at] == '\n' ||
                                 body_[at] == '\r' || body_[at] == ':'))
      ++at;
    return at;
  }

  bool read_u32(std::string_view text, std::optional<std::uint32_t>& target, std::size_t end) {
    if (is_integer_text(text)) {
      const char* first = text.data();
      const char* last = text.data() + text.size();
      if (text.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc() && value != 0)
          return fail(fmt::format("invalid value: integer `{}`, expected u32", value), value_path(), end);
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          if (value > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected u32", value), value_path(), end);
          target = static_cast<std::uint32_t>(value);
          return true;
        }
      }
    }
    return fail_type(number_unexpected(text), Want::OptU32, end);
  }

  bool read_f32(std::string_view text, std::optional<float>& target, std::size_t end) {
    float value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
      target = value;
      return true;
    }
    if (is_tiny_number(text)) {  // below the smallest float: zero, keeping the sign
      target = text.front() == '-' ? -0.0f : 0.0f;
      return true;
    }
    return fail(fmt::format("invalid value: {}, expected f32", number_unexpected(text)), value_path(), end);
  }

  bool on_scalar(const Token& token) {
    if (skipping()) return true;
    const std::size_t end = stream_.Tell();
    const Slot slot = next_slot();
    const bool is_null = token.kind == Token::Kind::Null;
    const bool is_string = token.kind == Token::Kind::String;
    if (is_null && is_optional(slot.want)) return true;
    switch (slot.want) {
      case Want::Ignore:
        return true;
      case Want::String:
        if (!is_string) break;
        as<std::string>(slot).assign(token.text);
        return true;
      case Want::OptString:
        if (!is_string) break;
        as<std::optional<std::string>>(slot).emplace(token.text);
        return true;
      case Want::OptF32:
        if (token.kind != Token::Kind::Number) break;
        return read_f32(token.text, as<std::optional<float>>(slot), end);
      case Want::OptU32:
        if (token.kind != Token::Kind::Number) break;
        return read_u32(token.text, as<std::optional<std::uint32_t>>(slot), end);
      case Want::Bool:
        if (token.kind != Token::Kind::Bool) break;
        as<bool>(slot) = token.flag;
        return true;
      case Want::OptBool:
        if (token.kind != Token::Kind::Bool) break;
        as<std::optional<bool>>(slot) = token.flag;
        return true;
      case Want::Role:
        if (!is_string) break;
        return read_role(token.text, as<MessageRole>(slot), end);
      case Want::PartType:
        if (!is_string) break;
        return read_part_type(token.text, end);
      case Want::Content:
        if (!is_string) return fail(kContentMismatch, value_path(), end);
        as<MessageContent>(slot) = MessageContent(std::string(token.text));
        return true;
      case Want::OptToolChoice:
        if (!is_string) return fail(kToolChoiceMismatch, value_path(), end);
        as<std::optional<ToolChoice>>(slot).emplace(ToolChoice{std::string(token.text)});
        return true;
      case Want::Parameters:
        as<RawJson>(slot).text = detail::minify_json(body_.substr(value_start(), end - value_start()));
        return true;
      case Want::PartField: {
        const std::string_view text = body_.substr(value_start(), end - value_start());
        (slot.aux == 0 ? frames_.back().raw_text : frames_.back().raw_image) = text;
        return true;
      }
      default:
        break;
    }
    return fail_type(unexpected(token), slot.want, end);
  }

  bool read_role(std::string_view text, MessageRole& role, std::size_t end) {
    static constexpr std::pair<std::string_view, MessageRole> kRoles[] = {
        {"system", MessageRole::System},
        {"user", MessageRole::User},
        {"assistant", MessageRole::Assistant},
        {"tool", MessageRole::Tool}};
    for (const auto& [name, value] : kRoles) {
      if (text == name) {
        role = value;
        return true;
      }
    }
    return fail(
        fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`", text),
        value_path(), end);
  }

  bool read_part_type(std::string_view text, std::size_t end) {
    Frame& part = frames_.back();
    if (text == "text") {
      part.part = PartKind::Text;
    } else if (text == "image_url") {
      part.part = PartKind::Image;
    } else {
      // Named on its own even inside a content list, so the client learns which type was refused.
      return fail_final(fmt::format("unknown variant `{}`, expected `text` or `image_url`", text),
                        value_path(), end);
    }
    if (part.part == PartKind::Text && part.repeated_text)
      return fail("duplicate field `text`", record_path(), end);
    if (part.part == PartKind::Image && part.repeated_image)
      return fail("duplicate field `image_url`", record_path(), end);
    return true;
  }

  bool on_key(std::string_view key) {
    const std::size_t end = stream_.Tell();
    key_end_ = end;
    Frame& top = frames_.back();
    if (top.kind != FrameKind::Record) return true;
    if (top.want == Want::Part) return on_part_key(top, key, end);
    const auto fields = fields_of(top.want);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      const std::uint32_t bit = 1u << i;
      if (top.seen & bit)
        return fail(fmt::format("duplicate field `{}`", fields[i].name), record_path(), end);
      top.seen |= bit;
      top.pending = Slot{fields[i].want, field_target(top.want, top.target, i), fields[i].name.data()};
      return true;
    }
    top.pending = Slot{};  // unknown keys are dropped and may repeat
    return true;
  }

  bool on_part_key(Frame& top, std::string_view key, std::size_t end) {
    auto& part = *static_cast<ContentPart*>(top.target);
    if (key == "type") {
      if (top.seen & 1u) return fail("duplicate field `type`", record_path(), end);
      top.seen |= 1u;
      top.pending = Slot{Want::PartType, nullptr, "type"};
      return true;
    }
    const bool is_text = key == "text";
    if (!is_text && key != "image_url") {
      top.pending = Slot{};
      return true;
    }
    const std::uint32_t bit = is_text ? 2u : 4u;
    const char* name = is_text ? "text" : "image_url";
    const PartKind kind = is_text ? PartKind::Text : PartKind::Image;
    if (top.part == PartKind::Unknown) {
      // Which variant this key belongs to is not known yet: keep its text and read it at the end.
      if (top.seen & bit) {
        (is_text ? top.repeated_text : top.repeated_image) = true;
        top.pending = Slot{};
        return true;
      }
      top.seen |= bit;
      top.pending = Slot{Want::PartField, nullptr, name, static_cast<std::uint8_t>(is_text ? 0 : 1)};
      return true;
    }
    if (top.part != kind) {  // a key of the other variant is ignored
      top.pending = Slot{};
      return true;
    }
    if (top.seen & bit) return fail(fmt::format("duplicate field `{}`", name), record_path(), end);
    top.seen |= bit;
    top.pending =
        is_text ? Slot{Want::String, &part.text, name} : Slot{Want::ImageUrl, &part.image_url, name};
    return true;
  }

  bool on_open(bool is_array) {
    const std::size_t at = stream_.Tell();  // the bracket itself
    if (++depth_ > kMaxDepth) return fail_syntax("recursion limit exceeded", at + 1);
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    const Slot slot = next_slot();
    switch (slot.want) {
      case Want::Ignore:
        push_skip(1, false);
        return true;
      case Want::Parameters:
      case Want::PartField: {
        Frame frame;
        frame.kind = FrameKind::Raw;
        frame.want = slot.want;
        frame.target = slot.target;
        frame.aux = slot.aux;
        frame.count = 1;
        frame.start = at;
        frames_.push_back(frame);
        return true;
      }
      case Want::Content: {
        if (!is_array) return defer(std::string(kContentMismatch), value_path());
        auto& content = as<MessageContent>(slot);
        content = MessageContent(std::vector<ContentPart>{});
        push_list(Want::Parts, &content.mutable_parts(), true);
        return true;
      }
      case Want::OptToolChoice: {
        if (is_array) return defer(std::string(kToolChoiceMismatch), value_path());
        auto& choice = as<std::optional<ToolChoice>>(slot).emplace(ToolChoice{ToolChoiceObject{}});
        push_record(Want::ToolChoiceObject, &std::get<ToolChoiceObject>(choice.value), true);
        return true;
      }
      case Want::Request:
      case Want::Message:
      case Want::Part:
      case Want::ImageUrl:
      case Want::ToolCall:
      case Want::ToolCallFunction:
      case Want::Tool:
      case Want::ToolFunction:
      case Want::ToolChoiceFunction:
        if (is_array) break;
        push_record(slot.want, slot.target);
        return true;
      case Want::OptStreamOptions:
        if (is_array) break;
        push_record(slot.want, &as<std::optional<StreamOptions>>(slot).emplace());
        return true;
      case Want::Messages:
        if (!is_array) break;
        push_list(slot.want, slot.target);
        return true;
      case Want::OptToolCalls:
        if (!is_array) break;
        push_list(slot.want, &as<std::optional<std::vector<ToolCall>>>(slot).emplace());
        return true;
      case Want::OptTools:
        if (!is_array) break;
        push_list(slot.want, &as<std::optional<std::vector<Tool>>>(slot).emplace());
        return true;
      case Want::OptStop:
        if (!is_array) break;
        push_list(slot.want, &as<std::optional<std::vector<std::string>>>(slot).emplace());
        return true;
      default:
        break;
    }
    return defer(
        fmt::format("invalid type: {}, expected {}", is_array ? "sequence" : "map", expectation(slot.want)),
        value_path());
  }

  bool on_close() {
    const std::size_t end = stream_.Tell() + 1;  // just after the bracket
    --depth_;
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::Skip: {
        if (--top.count > 0) return true;
        const bool reports = top.reports;
        frames_.pop_back();
        if (!reports) return true;
        const Deferred deferred = std::move(deferred_);
        return fail(deferred.message, deferred.path, end);
      }
      case FrameKind::Raw: {
        if (--top.count > 0) return true;
        const std::string_view text = body_.substr(top.start, end - top.start);
        if (top.want == Want::Parameters) {
          static_cast<RawJson*>(top.target)->text = detail::minify_json(text);
        } else {
          Frame& part = frames_[frames_.size() - 2];
          (top.aux == 0 ? part.raw_text : part.raw_image) = text;
        }
        frames_.pop_back();
        return true;
      }
      case FrameKind::List:
        frames_.pop_back();
        return true;
      case FrameKind::Record:
        return close_record(end);
    }
    return true;
  }

  std::string_view first_missing(const Frame& record) const {
    if (record.want == Want::Part) {
      if (!(record.seen & 1u)) return "type";
      if (record.part == PartKind::Text && !(record.seen & 2u)) return "text";
      if (record.part == PartKind::Image && !(record.seen & 4u)) return "image_url";
      return {};
    }
    const auto fields = fields_of(record.want);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(record.seen & (1u << i))) return fields[i].name;
    return {};
  }

  // Reads the kept text of a part's field now that the part's type is known.
  static bool read_kept(std::string_view text, Slot slot) { return !read_into(text, slot).has_value(); }

  bool close_record(std::size_t end) {
    Frame& top = frames_.back();
    std::string_view missing = first_missing(top);
    if (missing.empty() && top.want == Want::Part) {
      auto& part = *static_cast<ContentPart*>(top.target);
      bool ok = true;
      if (top.part == PartKind::Text) {
        part.type = ContentPart::Type::Text;
        if (!top.raw_text.empty()) ok = read_kept(top.raw_text, Slot{Want::String, &part.text});
      } else {
        part.type = ContentPart::Type::ImageUrl;
        if (!top.raw_image.empty()) ok = read_kept(top.raw_image, Slot{Want::ImageUrl, &part.image_url});
      }
      if (!ok) {
        const std::string where = record_path();
        frames_.pop_back();
        return fail("invalid content part", where, end);
      }
    }
    if (missing.empty()) {
      frames_.pop_back();
      return true;
    }
    const bool untagged = top.untagged;
    const std::string where = record_path();
    frames_.pop_back();
    if (untagged) return fail_final(kToolChoiceMismatch, where, end);
    return fail(fmt::format("missing field `{}`", missing), where, end);
  }

  std::string_view body_;
  Slot root_;
  Stream& stream_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t key_end_ = 0;
  Deferred deferred_;
  std::optional<ReadError> error_;
};

// A text decoded in place. Unlike RapidJSON's own in-place stream it is not copied into locals while a
// string is read, so it tells the true position when the string's event arrives.
struct InPlaceStream : rapidjson::InsituStringStream {
  using rapidjson::InsituStringStream::InsituStringStream;
};

template <unsigned kFlags, typename Stream>
std::optional<ReadError> parse(std::string_view body, Slot root, Stream& stream) {
  RequestHandler<Stream> handler(body, root, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.error()) return std::move(handler.error());
    return detail::syntax_error(body, result.Code(), result.Offset());
  }
  // The tokenizer takes a NUL byte for the end of the text; anything after the value is refused here.
  if (stream.Tell() < body.size())
    return detail::syntax_error(body, rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
  return std::nullopt;
}

// Reads `body` into the value `root` names; the error when it does not fit.
std::optional<ReadError> read_into(std::string_view body, Slot root) {
  if (detail::is_valid_utf8(body)) {
    std::string copy(body);  // strings are decoded in place in the copy; positions stay those of the body
    InPlaceStream stream(copy.data());
    return parse<kInPlaceFlags>(body, root, stream);
  }
  rapidjson::MemoryStream stream(body.data(), body.size());
  return parse<kValidatingFlags>(body, root, stream);
}

}  // namespace

std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body) {
  ChatCompletionRequest request;
  if (auto error = read_into(body, Slot{Want::Request, &request})) return std::unexpected(std::move(*error));
  return request;
}

namespace detail {
std::expected<ChatCompletionRequest, ReadError> read_chat_request_validating(std::string_view body) {
  ChatCompletionRequest request;
  rapidjson::MemoryStream stream(body.data(), body.size());
  if (auto error = parse<kValidatingFlags>(body, Slot{Want::Request, &request}, stream))
    return std::unexpected(std::move(*error));
  return request;
}
}  // namespace detail

std::string refusal_text(const ReadError& error) {
  const std::string_view prefix = error.kind == ReadError::Kind::Syntax
                                      ? "Failed to parse the request body as JSON: "
                                      : "Failed to deserialize the JSON body into the target type: ";
  return std::string(prefix) + error.message;
}

}  // namespace varnhold::wire
