#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/chat.hpp"

// The shape of the request records as the reader sees it: for each record its keys, and for each key what its
// value must be. A key is declared with the member it fills, `field<&ChatMessage::role>("role", required)`;
// how the value is read follows from that member's type, so a member and the way it is read cannot drift
// apart.
namespace varnhold::wire::schema {

// How a value is read.
enum class Kind : std::uint8_t {
  String,
  F32,
  U32,
  Bool,
  Role,
  PartType,  // the tag of a content part
  Json,      // any JSON value, kept as its text
  Record,    // an object with the keys `fields`, and others kept as received
  Part,      // a content part: an object whose `type` tells which other keys it has, or that it is kept whole
  List,      // an array of `element`
  Untagged,  // a string, or else the value `structured` describes
};

struct Type;

template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Value = T;
};

enum class Presence : bool { Optional, Required };
inline constexpr Presence required = Presence::Required;

// One key of a record: its name, whether it must be present, and the member it fills.
struct Field {
  std::string_view name;
  bool required;
  const Type* type;
  void* (*member)(void* record);
  // A required key whose record says `waived` may be null or left out (its type must take null then; one such
  // key per record). The record's key `waiver_key` decides that, so `waived` is asked once that key was read,
  // or at the end.
  bool (*waived)(const void* record) = nullptr;
  std::string_view waiver_key{};

  // This key, waived when the record's member `Other` (key `other`) holds `value`.
  template <auto Other, auto value>
  constexpr Field unless(std::string_view other) const {
    Field waivable = *this;
    waivable.waived = [](const void* record) {
      using Info = MemberOf<decltype(Other)>;
      return static_cast<const typename Info::Class*>(record)->*Other == value;
    };
    waivable.waiver_key = other;
    return waivable;
  }
};

// What a value must be and how it is stored. Built only by TypeOf below, from the C++ type that holds it;
// record types by record<T>(), which gives them `extra`.
struct Type {
  Kind kind = Kind::String;
  // How a message names what was expected: "a string", "struct ChatMessage", "untagged enum ToolChoice".
  std::string_view expected{};
  // Null means "not set"; `set` then makes the value present and returns it. Without it the value is the
  // target itself.
  bool optional = false;
  void* (*set)(void* target) = nullptr;
  std::span<const Field> fields{};               // Record
  RawMembers* (*extra)(void* record) = nullptr;  // Record: where the keys it does not model go
  const Type* element = nullptr;                 // List
  void* (*append)(void* list) = nullptr;         // List: a new last element
  // Untagged: stores the string form, or switches to the other form and returns it for `structured` to fill.
  void (*set_string)(void* target, std::string_view text) = nullptr;
  void* (*set_structured)(void* target) = nullptr;
  const Type* structured = nullptr;
  // When set, a waived key of this type is stored as null with it (see Field::waived).
  void (*set_null)(void* target) = nullptr;

  // The value to fill for `target`, made present first when it is optional.
  void* value(void* target) const { return set != nullptr ? set(target) : target; }
};

// TypeOf<T>::value describes a member of type T. A member type without a description does not compile.
template <typename T>
struct TypeOf;

template <auto Member>
constexpr Field field(std::string_view name, Presence presence = Presence::Optional) {
  using Info = MemberOf<decltype(Member)>;
  return Field{name, presence == Presence::Required, &TypeOf<typename Info::Value>::value,
               [](void* record) -> void* { return &(static_cast<typename Info::Class*>(record)->*Member); }};
}

template <>
struct TypeOf<std::string> {
  static constexpr Type value{.kind = Kind::String, .expected = "a string"};
};
template <>
struct TypeOf<float> {
  static constexpr Type value{.kind = Kind::F32, .expected = "f32"};
};
template <>
struct TypeOf<std::uint32_t> {
  static constexpr Type value{.kind = Kind::U32, .expected = "u32"};
};
template <>
struct TypeOf<bool> {
  static constexpr Type value{.kind = Kind::Bool, .expected = "a boolean"};
};
template <>
struct TypeOf<MessageRole> {
  static constexpr Type value{.kind = Kind::Role, .expected = "enum MessageRole"};
};
template <>
struct TypeOf<RawJson> {
  static constexpr Type value{.kind = Kind::Json, .expected = "any value"};
};

template <typename T>
struct TypeOf<std::optional<T>> {
  static constexpr Type value = [] {
    Type type = TypeOf<T>::value;
    type.optional = true;
    type.set = [](void* target) -> void* { return &static_cast<std::optional<T>*>(target)->emplace(); };
    return type;
  }();
};

template <typename T>
struct TypeOf<std::vector<T>> {
  static constexpr Type value{
      .kind = Kind::List,
      .expected = "a sequence",
      .element = &TypeOf<T>::value,
      .append = [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); }};
};

// A record T with the keys `fields`; the keys it does not model go to its member `extra`.
template <typename T>
constexpr Type record(std::string_view expected, std::span<const Field> fields) {
  return Type{.kind = Kind::Record, .expected = expected, .fields = fields, .extra = [](void* record) {
                return &static_cast<T*>(record)->extra;
              }};
}

// An untagged T holding `std::variant<std::string, S> value`: a string, or else an S.
template <typename T, typename S>
constexpr Type string_or(std::string_view expected) {
  return Type{.kind = Kind::Untagged,
              .expected = expected,
              .set_string = [](void* target,
                               std::string_view text) { static_cast<T*>(target)->value = std::string(text); },
              .set_structured = [](void* target) -> void* {
                return &static_cast<T*>(target)->value.template emplace<S>();
              },
              .structured = &TypeOf<S>::value};
}

template <>
struct TypeOf<ImageUrl> {
  static constexpr Field fields[] = {field<&ImageUrl::url>("url", required),
                                     field<&ImageUrl::detail>("detail")};
  static constexpr Type value = record<ImageUrl>("struct ImageUrl", fields);
};

// The keys of a part depend on its `type`, so the reader handles them itself.
template <>
struct TypeOf<ContentPart> {
  static constexpr Type value{.kind = Kind::Part, .expected = "internally tagged enum ContentPart"};
  static constexpr Type tag{.kind = Kind::PartType, .expected = "variant identifier"};
};

template <>
struct TypeOf<MessageContent> {
  static constexpr Type value{
      .kind = Kind::Untagged,
      .expected = "untagged enum MessageContent",
      .set_string =
          [](void* target, std::string_view text) {
            *static_cast<MessageContent*>(target) = MessageContent(std::string(text));
          },
      .set_structured = [](void* target) -> void* {
        auto& content = *static_cast<MessageContent*>(target);
        content = MessageContent(std::vector<ContentPart>{});
        return &content.mutable_parts();
      },
      .structured = &TypeOf<std::vector<ContentPart>>::value,
      .set_null = [](void* target) { *static_cast<MessageContent*>(target) = MessageContent::none(); }};
};

template <>
struct TypeOf<ToolCallFunction> {
  static constexpr Field fields[] = {field<&ToolCallFunction::name>("name", required),
                                     field<&ToolCallFunction::arguments>("arguments", required)};
  static constexpr Type value = record<ToolCallFunction>("struct ToolCallFunction", fields);
};

template <>
struct TypeOf<ToolCall> {
  static constexpr Field fields[] = {field<&ToolCall::id>("id", required),
                                     field<&ToolCall::type>("type", required),
                                     field<&ToolCall::function>("function", required)};
  static constexpr Type value = record<ToolCall>("struct ToolCall", fields);
};

template <>
struct TypeOf<ChatMessage> {
  static constexpr Field fields[] = {
      field<&ChatMessage::role>("role", required),
      // An assistant message may go without content when it calls tools or refuses instead.
      field<&ChatMessage::content>("content", required)
          .unless<&ChatMessage::role, MessageRole::Assistant>("role"),
      field<&ChatMessage::name>("name"), field<&ChatMessage::tool_call_id>("tool_call_id"),
      field<&ChatMessage::tool_calls>("tool_calls")};
  static constexpr Type value = record<ChatMessage>("struct ChatMessage", fields);
};

template <>
struct TypeOf<ToolFunction> {
  static constexpr Field fields[] = {field<&ToolFunction::name>("name", required),
                                     field<&ToolFunction::description>("description"),
                                     field<&ToolFunction::parameters>("parameters")};
  static constexpr Type value = record<ToolFunction>("struct ToolFunction", fields);
};

template <>
struct TypeOf<Tool> {
  static constexpr Field fields[] = {field<&Tool::type>("type", required),
                                     field<&Tool::function>("function", required)};
  static constexpr Type value = record<Tool>("struct Tool", fields);
};

template <>
struct TypeOf<ToolChoiceFunction> {
  static constexpr Field fields[] = {field<&ToolChoiceFunction::name>("name", required)};
  static constexpr Type value = record<ToolChoiceFunction>("struct ToolChoiceFunction", fields);
};

template <>
struct TypeOf<ToolChoiceObject> {
  static constexpr Field fields[] = {field<&ToolChoiceObject::type>("type", required),
                                     field<&ToolChoiceObject::function>("function", required)};
  static constexpr Type value = record<ToolChoiceObject>("struct ToolChoiceObject", fields);
};

template <>
struct TypeOf<ToolChoice> {
  static constexpr Type value = string_or<ToolChoice, ToolChoiceObject>("untagged enum ToolChoice");
};

template <>
struct TypeOf<Stop> {
  static constexpr Type value = string_or<Stop, std::vector<std::string>>("untagged enum Stop");
};

template <>
struct TypeOf<StreamOptions> {
  static constexpr Field fields[] = {field<&StreamOptions::include_usage>("include_usage", required)};
  static constexpr Type value = record<StreamOptions>("struct StreamOptions", fields);
};

template <>
struct TypeOf<ChatCompletionRequest> {
  static constexpr Field fields[] = {field<&ChatCompletionRequest::model>("model", required),
                                     field<&ChatCompletionRequest::messages>("messages", required),
                                     field<&ChatCompletionRequest::temperature>("temperature"),
                                     field<&ChatCompletionRequest::top_p>("top_p"),
                                     field<&ChatCompletionRequest::max_tokens>("max_tokens"),
                                     field<&ChatCompletionRequest::stream>("stream"),
                                     field<&ChatCompletionRequest::stream_options>("stream_options"),
                                     field<&ChatCompletionRequest::tools>("tools"),
                                     field<&ChatCompletionRequest::tool_choice>("tool_choice"),
                                     field<&ChatCompletionRequest::stop>("stop")};
  static constexpr Type value = record<ChatCompletionRequest>("struct ChatCompletionRequest", fields);
};

}  // namespace varnhold::wire::schema
