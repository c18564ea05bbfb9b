// Reads a chat request body straight into its record with RapidJSON's event reader (iterative, so deep
// nesting costs heap, not stack), keeping the byte position of every event for the error messages. What each
// key must hold comes from the record descriptions in schema.hpp; the texts of the errors from
// error_text.hpp.

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utf8.hpp"
#include "wire/error_text.hpp"
#include "wire/in_place_stream.hpp"
#include "wire/json_io.hpp"
#include "wire/json_text.hpp"
#include "wire/reader_paths.hpp"
#include "wire/schema.hpp"

namespace varnhold::wire {

namespace {

using detail::Scalar;
using rapidjson::SizeType;
using schema::Kind;
using schema::TypeOf;

// Bodies already known to be valid UTF-8 are read in place in a copy; others are read with the tokenizer's
// own validation, which also tells where the first invalid byte is.
constexpr unsigned kInPlaceFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned kValidatingFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                                      rapidjson::kParseNumbersAsStringsFlag;
// Arrays and objects may nest this deep, the outermost value counting as one.
constexpr std::size_t kMaxDepth = 128;

// `AsReceived`: the value is kept as the text received, in the std::string the slot names, rather than read.
enum class Keep : std::uint8_t { No, AsReceived };

// Where the next value goes and what it must be. Without a type (and not kept) the value is skipped.
struct Slot {
  const schema::Type* type = nullptr;
  void* target = nullptr;
  std::string_view name{};  // the value's key in its record, for error paths
  Keep keep = Keep::No;
  const schema::Field* field = nullptr;  // the key's description, for a value of a record
};

// The value `slot` fills, made present first when it is optional.
template <typename T>
T& value(const Slot& slot) {
  return *static_cast<T*>(slot.type->value(slot.target));
}

bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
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

  bool Null() { return on_scalar(Scalar{Scalar::Kind::Null, {}}); }
  bool Bool(bool value) { return on_scalar(Scalar{Scalar::Kind::Bool, {}, value}); }
  bool RawNumber(const char*, SizeType length, bool) {
    // The number's text is taken from the body: in-place reading hands over a wrong pointer for numbers.
    const std::size_t end = stream_.Tell();
    return on_scalar(Scalar{Scalar::Kind::Number, body_.substr(end - length, length)});
  }
  bool String(const char* text, SizeType length, bool) {
    const std::string_view value(text, length);
    if (lone_surrogate_in(value)) return fail_syntax("lone leading surrogate in hex escape", stream_.Tell());
    return on_scalar(Scalar{Scalar::Kind::String, value});
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view key(text, length);
    if (lone_surrogate_in(key)) return fail_syntax("lone leading surrogate in hex escape", stream_.Tell());
    return on_key(key);
  }
  bool StartObject() { return on_open(false); }
  bool StartArray() { return on_open(true); }
  bool EndObject(SizeType) { return on_close(); }
  bool EndArray(SizeType) { return on_close(); }

  std::optional<ReadError>& error() { return error_; }

 private:
  enum class FrameKind : std::uint8_t { Record, List, Skip, Raw };
  enum class PartKind : std::uint8_t { Unknown, Text, Image, Other };

  // One open array or object (a Skip or Raw frame stands for a whole ignored or captured value).
  struct Frame {
    FrameKind kind = FrameKind::Skip;
    Keep keep = Keep::No;                // Raw: kept as received rather than a JSON value of `type`
    bool reports = false;                // Skip: raises the deferred error when the value ends
    const schema::Type* type = nullptr;  // Record, List and Raw: the value's type
    // Set for the value of an untagged type ("untagged enum ToolChoice"): a data error inside becomes the
    // mismatch error of that value.
    std::string_view untagged;
    std::uint32_t seen = 0;   // Record: a bit per known key met
    std::uint32_t count = 0;  // List: elements begun; Skip and Raw: containers open
    void* target = nullptr;
    Slot pending;  // Record: where the value after the last key goes
    // Record: just after a null of a key the record may waive, met before the key that decides it; 0 if none.
    std::size_t null_end = 0;
    std::size_t start = 0;  // Raw and Record: offset of the value's first byte
    // Content parts: the tag may come after the other keys, which are then kept with the part's unknown keys
    // until it ends; `before_type` of those came before the tag.
    PartKind part = PartKind::Unknown;
    bool repeated_text = false;
    bool repeated_image = false;
    std::uint32_t before_type = 0;
  };

  struct Deferred {
    std::string message;
    std::string path;
  };

  // A text read in place is valid UTF-8, so only an escape can have decoded to a lone surrogate: a
  // string whose decoded end is still its raw end (no escape) is not searched.
  bool lone_surrogate_in(std::string_view text) const {
    if constexpr (std::is_same_v<Stream, InPlaceStream>) {
      if (stream_.src_ == stream_.dst_) return false;
    }
    return has_lone_surrogate(text);
  }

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
      if (frame.kind == FrameKind::Record && !frame.pending.name.empty()) {
        if (!out.empty()) out.push_back('.');
        out += frame.pending.name;
      } else if (frame.kind == FrameKind::List) {
        out += '[';
        out += std::to_string(frame.count - 1);
        out += ']';
      }
    }
    return out;
  }
  std::string value_path() const { return path(frames_.size()); }
  std::string record_path() const { return path(frames_.size() - 1); }

  bool fail_syntax(std::string_view message, std::size_t index) {
    error_ = detail::syntax_error(body_, message, index);
    return false;
  }

  bool fail_final(std::string_view message, const std::string& where, std::size_t end) {
    error_ = detail::data_error(body_, where, message, end);
    return false;
  }

  // A data error. Inside an untagged value (a content list, a tool choice object) it becomes that value's
  // own mismatch error, reported where the value ends, so the rest of the value is skipped first.
  bool fail(std::string_view message, const std::string& where, std::size_t end) {
    for (std::size_t k = frames_.size(); k-- > 0;) {
      if (frames_[k].untagged.empty()) continue;
      std::uint32_t open = 0;
      for (std::size_t i = k; i < frames_.size(); ++i) {
        const Frame& frame = frames_[i];
        open += (frame.kind == FrameKind::Skip || frame.kind == FrameKind::Raw) ? frame.count : 1;
      }
      deferred_ = Deferred{detail::untagged_mismatch(frames_[k].untagged), path(k)};
      frames_.resize(k);
      push_skip(open, true);
      return true;
    }
    return fail_final(message, where, end);
  }

  bool fail_type(std::string_view what, const schema::Type& type, std::size_t end) {
    return fail(detail::invalid_type(what, type.expected), value_path(), end);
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

  void push(FrameKind kind, const schema::Type& type, void* target, std::string_view untagged = {}) {
    Frame frame;
    frame.kind = kind;
    frame.type = &type;
    frame.target = target;
    frame.untagged = untagged;
    frames_.push_back(frame);
  }

  // Captures the container that just opened, at offset `start`, as text.
  void push_raw(const Slot& slot, std::size_t start) {
    Frame frame;
    frame.kind = FrameKind::Raw;
    frame.keep = slot.keep;
    frame.type = slot.type;
    frame.target = slot.keep == Keep::AsReceived ? slot.target : slot.type->value(slot.target);
    frame.count = 1;
    frame.start = start;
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
    return Slot{top.type->element, top.type->append(top.target)};
  }

  // Offset of the first byte of the value that follows the last key.
  std::size_t value_start() const {
    std::size_t at = key_end_;
    while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t' || body_[at] == '\n' ||
                                 body_[at] == '\r' || body_[at] == ':'))
      ++at;
    return at;
  }

  // The slot of a key its record does not model: a new kept member, whose value is the text received.
  static Slot keep_as_received(RawMembers& extra, std::string_view key) {
    RawMember& member = extra.emplace_back();
    member.key.assign(key);
    return Slot{nullptr, &member.value, {}, Keep::AsReceived};
  }

  bool read_u32(std::string_view text, std::uint32_t& target, const schema::Type& type, std::size_t end) {
    if (is_integer_text(text)) {
      const char* first = text.data();
      const char* last = text.data() + text.size();
      if (text.front() == '-') {
        std::int64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc() && number != 0)
          return fail(detail::invalid_value(detail::describe_number(text), type.expected), value_path(), end);
      } else {
        std::uint64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc()) {
          if (number > std::numeric_limits<std::uint32_t>::max())
            return fail(detail::invalid_value(detail::describe_number(text), type.expected), value_path(),
                        end);
          target = static_cast<std::uint32_t>(number);
          return true;
        }
      }
    }
    return fail_type(detail::describe_number(text), type, end);
  }

  bool read_f32(std::string_view text, float& target, const schema::Type& type, std::size_t end) {
    float number = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc()) {
      target = number;
      return true;
    }
    if (is_tiny_number(text)) {  // below the smallest float: zero, keeping the sign
      target = text.front() == '-' ? -0.0f : 0.0f;
      return true;
    }
    return fail(detail::invalid_value(detail::describe_number(text), type.expected), value_path(), end);
  }

  bool on_scalar(const Scalar& token) {
    if (skipping()) return true;
    const std::size_t end = stream_.Tell();
    const Slot slot = next_slot();
    if (slot.keep == Keep::AsReceived) {
      static_cast<std::string*>(slot.target)->assign(body_.substr(value_start(), end - value_start()));
      return true;
    }
    if (slot.type == nullptr) return true;
    const schema::Type& type = *slot.type;
    const bool is_string = token.kind == Scalar::Kind::String;
    if (token.kind == Scalar::Kind::Null) {
      if (type.optional) return true;
      if (slot.field != nullptr && slot.field->waived != nullptr &&
          take_waivable_null(*slot.field, slot.target, end))
        return true;
    }
    switch (type.kind) {
      case Kind::String:
        if (!is_string) break;
        value<std::string>(slot).assign(token.text);
        return true;
      case Kind::F32:
        if (token.kind != Scalar::Kind::Number) break;
        return read_f32(token.text, value<float>(slot), type, end);
      case Kind::U32:
        if (token.kind != Scalar::Kind::Number) break;
        return read_u32(token.text, value<std::uint32_t>(slot), type, end);
      case Kind::Bool:
        if (token.kind != Scalar::Kind::Bool) break;
        value<bool>(slot) = token.flag;
        return true;
      case Kind::Role:
        if (!is_string) break;
        return read_role(token.text, value<MessageRole>(slot), end);
      case Kind::PartType:
        if (!is_string) break;
        return read_part_type(token.text, end);
      case Kind::Untagged:
        if (!is_string) return fail(detail::untagged_mismatch(type.expected), value_path(), end);
        type.set_string(type.value(slot.target), token.text);
        return true;
      case Kind::Json:
        value<RawJson>(slot).text = detail::minify_json(body_.substr(value_start(), end - value_start()));
        return true;
      default:
        break;
    }
    return fail_type(detail::describe(token), type, end);
  }

  // A null for a key its record may waive: stored as null when the record waives the key or cannot tell yet
  // (it is then judged when the record ends). False when the null is refused.
  bool take_waivable_null(const schema::Field& field, void* target, std::size_t end) {
    Frame& record = frames_.back();
    const auto fields = record.type->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != field.waiver_key) continue;
      if (record.seen & (1u << i)) {
        if (!field.waived(record.target)) return false;
      } else {
        record.null_end = end;
      }
      field.type->set_null(target);
      return true;
    }
    return false;
  }

  bool read_role(std::string_view text, MessageRole& role, std::size_t end) {
    for (const MessageRole known : kMessageRoles) {
      if (text == role_name(known)) {
        role = known;
        return true;
      }
    }
    return fail(detail::unknown_role(text), value_path(), end);
  }

  bool read_part_type(std::string_view text, std::size_t end) {
    Frame& part = frames_.back();
    part.before_type = static_cast<std::uint32_t>(static_cast<ContentPart*>(part.target)->extra.size());
    if (text == "text") {
      part.part = PartKind::Text;
    } else if (text == "image_url") {
      part.part = PartKind::Image;
    } else {
      part.part = PartKind::Other;  // kept whole when it ends
      return true;
    }
    if (part.part == PartKind::Text && part.repeated_text)
      return fail(detail::duplicate_field("text"), record_path(), end);
    if (part.part == PartKind::Image && part.repeated_image)
      return fail(detail::duplicate_field("image_url"), record_path(), end);
    return true;
  }

  bool on_key(std::string_view key) {
    const std::size_t end = stream_.Tell();
    key_end_ = end;
    Frame& top = frames_.back();
    if (top.kind != FrameKind::Record) return true;
    if (top.type->kind == Kind::Part) return on_part_key(top, key, end);
    const auto fields = top.type->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const schema::Field& field = fields[i];
      if (field.name != key) continue;
      const std::uint32_t bit = 1u << i;
      if (top.seen & bit) return fail(detail::duplicate_field(field.name), record_path(), end);
      top.seen |= bit;
      top.pending = Slot{field.type, field.member(top.target), field.name, Keep::No, &field};
      return true;
    }
    top.pending = keep_as_received(*top.type->extra(top.target), key);
    return true;
  }

  bool on_part_key(Frame& top, std::string_view key, std::size_t end) {
    auto& part = *static_cast<ContentPart*>(top.target);
    if (key == "type") {
      if (top.seen & 1u) return fail(detail::duplicate_field("type"), record_path(), end);
      top.seen |= 1u;
      top.pending = Slot{&TypeOf<ContentPart>::tag, nullptr, "type"};
      return true;
    }
    if (top.part == PartKind::Other) {  // the whole part is kept when it ends
      top.pending = Slot{};
      return true;
    }
    const bool is_text = key == "text";
    if (is_text || key == "image_url") {
      const std::uint32_t bit = is_text ? 2u : 4u;
      const std::string_view name = is_text ? "text" : "image_url";
      if (top.part == (is_text ? PartKind::Text : PartKind::Image)) {
        if (top.seen & bit) return fail(detail::duplicate_field(name), record_path(), end);
        top.seen |= bit;
        top.pending = is_text ? Slot{&TypeOf<std::string>::value, &part.text, name}
                              : Slot{&TypeOf<ImageUrl>::value, &part.image_url, name};
        return true;
      }
      if (top.part == PartKind::Unknown) {
        // Which variant this key belongs to is not known yet: it is kept, and read when the part ends.
        if (top.seen & bit) (is_text ? top.repeated_text : top.repeated_image) = true;
        top.seen |= bit;
      }
    }
    top.pending = keep_as_received(part.extra, key);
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
    if (slot.keep == Keep::AsReceived) {
      push_raw(slot, at);
      return true;
    }
    if (slot.type == nullptr) {
      push_skip(1, false);
      return true;
    }
    const schema::Type& type = *slot.type;
    switch (type.kind) {
      case Kind::Json:
        push_raw(slot, at);
        return true;
      case Kind::Untagged: {
        const schema::Type& form = *type.structured;
        if (is_array != (form.kind == Kind::List))
          return defer(detail::untagged_mismatch(type.expected), value_path());
        void* target = type.set_structured(type.value(slot.target));
        push(is_array ? FrameKind::List : FrameKind::Record, form, target, type.expected);
        return true;
      }
      case Kind::Record:
      case Kind::Part:
        if (is_array) break;
        push(FrameKind::Record, type, type.value(slot.target));
        frames_.back().start = at;
        return true;
      case Kind::List:
        if (!is_array) break;
        push(FrameKind::List, type, type.value(slot.target));
        return true;
      default:
        break;
    }
    return defer(detail::invalid_type(is_array ? "sequence" : "map", type.expected), value_path());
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
        if (top.keep == Keep::AsReceived)
          static_cast<std::string*>(top.target)->assign(text);
        else
          static_cast<RawJson*>(top.target)->text = detail::minify_json(text);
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
    if (record.type->kind == Kind::Part) {
      if (!(record.seen & 1u)) return "type";
      if (record.part == PartKind::Text && !(record.seen & 2u)) return "text";
      if (record.part == PartKind::Image && !(record.seen & 4u)) return "image_url";
      return {};
    }
    const auto fields = record.type->fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(record.seen & (1u << i))) return fields[i].name;
    return {};
  }

  // Completes a part that has ended: a part of another type is kept whole; a text or image part reads its own
  // key if it was kept for coming before the type. False when that key does not read.
  bool finish_part(const Frame& frame, std::size_t end) {
    auto& part = *static_cast<ContentPart*>(frame.target);
    if (frame.part == PartKind::Other) {
      part = ContentPart::make_other(std::string(body_.substr(frame.start, end - frame.start)));
      return true;
    }
    const bool is_text = frame.part == PartKind::Text;
    part.type = is_text ? ContentPart::Type::Text : ContentPart::Type::ImageUrl;
    const std::string_view name = is_text ? "text" : "image_url";
    const auto kept_end = part.extra.begin() + frame.before_type;
    const auto kept =
        std::find_if(part.extra.begin(), kept_end, [&](const RawMember& m) { return m.key == name; });
    if (kept == kept_end) return true;
    const std::string text = std::move(kept->value);
    part.extra.erase(kept);
    const Slot slot = is_text ? Slot{&TypeOf<std::string>::value, &part.text}
                              : Slot{&TypeOf<ImageUrl>::value, &part.image_url};
    return !read_into(text, slot).has_value();
  }

  bool close_record(std::size_t end) {
    Frame& top = frames_.back();
    // Keys the record may waive: left out, they become null; a null they held is refused unless waived.
    const auto fields = top.type->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const schema::Field& field = fields[i];
      if (field.waived == nullptr) continue;
      const std::uint32_t bit = 1u << i;
      if (field.waived(top.target)) {
        if (!(top.seen & bit)) field.type->set_null(field.member(top.target));
        top.seen |= bit;
      } else if ((top.seen & bit) && top.null_end != 0) {
        std::string where = record_path();
        where += where.empty() ? "" : ".";
        where += field.name;
        const std::size_t at = top.null_end;
        frames_.pop_back();
        return fail(detail::untagged_mismatch(field.type->expected), where, at);
      }
    }
    std::string_view missing = first_missing(top);
    if (missing.empty() && top.type->kind == Kind::Part && !finish_part(top, end)) {
      const std::string where = record_path();
      frames_.pop_back();
      return fail("invalid content part", where, end);
    }
    if (missing.empty()) {
      frames_.pop_back();
      return true;
    }
    const std::string_view untagged = top.untagged;
    const std::string where = record_path();
    frames_.pop_back();
    if (!untagged.empty()) return fail_final(detail::untagged_mismatch(untagged), where, end);
    return fail(detail::missing_field(missing), where, end);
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
  if (base::is_valid_utf8(body)) {
    std::string copy(body);  // strings are decoded in place in the copy; positions stay those of the body
    InPlaceStream stream(copy.data(), copy.data() + copy.size());
    return parse<kInPlaceFlags>(body, root, stream);
  }
  rapidjson::MemoryStream stream(body.data(), body.size());
  return parse<kValidatingFlags>(body, root, stream);
}

Slot request_slot(ChatCompletionRequest& request) {
  return Slot{&TypeOf<ChatCompletionRequest>::value, &request};
}

}  // namespace

std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body) {
  ChatCompletionRequest request;
  if (auto error = read_into(body, request_slot(request))) return std::unexpected(std::move(*error));
  return request;
}

namespace detail {
std::expected<ChatCompletionRequest, ReadError> read_chat_request_validating(std::string_view body) {
  ChatCompletionRequest request;
  rapidjson::MemoryStream stream(body.data(), body.size());
  if (auto error = parse<kValidatingFlags>(body, request_slot(request), stream))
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
