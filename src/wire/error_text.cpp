/*
 * Turns reading failures into message text, both for RapidJSON's error codes and for JSON that
 * does not fit the request record. A tokenizer fault passes through describe_fault, which chooses
 * wording and position from the code and the bytes around the offset, and then through the second
 * syntax_error, which appends the place. data_error builds its text from a path, a message and a
 * place, while the remaining functions return message text without a place. No state is kept
 * between calls.
 */
#include "wire/error_text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "wire/chat.hpp"
#include "wire/float_text.hpp"
#include "wire/json_text.hpp"

namespace varnhold::wire::detail {

namespace {

constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Exactly the four whitespace bytes JSON allows; std::isspace would also accept vertical tab and
// form feed.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The last byte before `offset` that is not whitespace, or 0.
char previous_token_byte(std::string_view body, std::size_t offset) {
  while (offset > 0) {
    const char c = body[--offset];
    if (!is_blank(c)) return c;
  }
  return '\0';
}

// Tests single bytes, not number grammar: it only serves to find where a number already found too
// big ends.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Fault {
  std::string_view message;
  // Counts the bytes up to and including the offending one, so it is usually the offset plus one.
  std::size_t index;  // the position reported
};

// RapidJSON's codes are coarser than the messages, so one code can yield several texts depending
// on whether the body has ended and on the neighbouring bytes.
Fault describe_fault(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset) {
  using namespace rapidjson;
  const std::size_t size = body.size();
  const bool at_end = offset >= size;
  const char here = at_end ? '\0' : body[offset];
  // For `{"a" 1}` the missing colon is noticed at offset 5, so index 6 is reported, which is
  // column 6.
  const std::size_t peek = offset + 1;  // just after the offending byte
  switch (code) {
    case kParseErrorDocumentEmpty:
      return {at_end ? "EOF while parsing a value" : "expected value", peek};
    case kParseErrorDocumentRootNotSingular:
      return {"trailing characters", peek};
    case kParseErrorValueInvalid:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: {
      // Must come before the checks on neighbouring bytes: a body ending in `-` is reported as cut
      // off, not as an invalid number.
      if (at_end) {
        // `[` alone ends inside a list, but `[1,` ends where a value was due, so only an opening
        // bracket as the last token selects the list text.
        const bool in_empty_list =
            code == kParseErrorValueInvalid && previous_token_byte(body, offset) == '[';
        return {in_empty_list ? "EOF while parsing a list" : "EOF while parsing a value", peek};
      }
      // The byte directly before, with no whitespace skipped, since it shows whether the tokenizer
      // stopped in the middle of a number or a literal.
      const char before = offset > 0 ? body[offset - 1] : '\0';
      if (code != kParseErrorValueInvalid || before == '-' || (before >= '0' && before <= '9') ||
          before == '.')
        return {"invalid number", peek};
      // In `[1, ]` the fault is at the bracket, and looking back past the blank finds the comma.
      if (here == ']' && previous_token_byte(body, offset) == ',') return {"trailing comma", peek};
      // In `trux` the fault is at `x` with a letter just before it: a literal was begun and not
      // completed.
      if (is_letter(before)) return {"expected ident", peek};
      return {"expected value", peek};
    }
    case kParseErrorObjectMissName:
      if (at_end) {
        const bool after_comma = previous_token_byte(body, offset) == ',';
        return {after_comma ? "EOF while parsing a value" : "EOF while parsing an object", peek};
      }
      // An empty object is valid, so a closing brace where a name is missing can only follow a
      // comma, as in `{"a":1,}`.
      if (here == '}') return {"trailing comma", peek};
      return {"key must be a string", peek};
    case kParseErrorObjectMissColon:
      return {at_end ? "EOF while parsing an object" : "expected `:`", peek};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return {at_end ? "EOF while parsing an object" : "expected `,` or `}`", peek};
    case kParseErrorArrayMissCommaOrSquareBracket:
      return {at_end ? "EOF while parsing a list" : "expected `,` or `]`", peek};
    case kParseErrorStringMissQuotationMark:
      // Without the end of the body, the string was stopped by a byte inside it, hence the control
      // character text.
      return {at_end ? "EOF while parsing a string" : kControlCharacter, peek};
    case kParseErrorStringEscapeInvalid:
      // This code is also handled for a raw control byte standing at the offset itself; otherwise
      // the offset is that of the backslash.
      if (!at_end && static_cast<unsigned char>(here) < 0x20 && here != '\\')
        return {kControlCharacter, peek};
      if (offset + 1 >= size) return {"EOF while parsing a string", size};
      return {"invalid escape", offset + 2};  // just after the letter following the backslash
    case kParseErrorStringUnicodeEscapeInvalidHex: {
      // The offset names the backslash; the fault is the first byte of the four that is not a hex digit.
      std::size_t at = offset + 2;
      while (at < size && at < offset + 6 && std::isxdigit(static_cast<unsigned char>(body[at]))) ++at;
      if (at >= size) return {"EOF while parsing a string", size};
      return {"invalid escape", at + 1};
    }
    case kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", offset + 6};
    case kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", peek};
    case kParseErrorNumberTooBig: {
      // The offset is the number's start, so the scan moves to its end: `1e999` at offset 4
      // reports 9.
      std::size_t end = offset;
      while (end < size && is_number_byte(body[end])) ++end;
      return {"number out of range", end};
    }
    default:
      return {at_end ? "EOF while parsing a value" : "expected value", peek};
  }
}

}  // namespace

ReadError syntax_error(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset) {
  const Fault fault = describe_fault(body, code, offset);
  return syntax_error(body, fault.message, fault.index);
}

ReadError syntax_error(std::string_view body, std::string_view message, std::size_t index) {
  return ReadError{ReadError::Kind::Syntax, std::string(message) + position_text(body, index)};
}

ReadError data_error(std::string_view body, std::string_view path, std::string_view message,
                     std::size_t end) {
  std::string text;
  // An empty path means the body itself, which gets no prefix.
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += message;
  text += position_text(body, end);
  return ReadError{ReadError::Kind::Data, std::move(text)};
}

// Tries a 64-bit integer first, then a double, then falls back to the text as received. `text`
// must not be empty, because its first byte is read.
std::string describe_number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      std::int64_t value = 0;
      // Zero is excluded so that `-0` keeps its sign: it falls through and is named floating point
      // `-0.0`.
      if (std::from_chars(first, last, value).ec == std::errc() && value != 0)
        return fmt::format("integer `{}`", value);
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return fmt::format("integer `{}`", value);
    }
  }
  // Integers too large for 64 bits also arrive here: 18446744073709551616 becomes floating point
  // `18446744073709552000.0`.
  double value = 0;
  if (std::from_chars(first, last, value).ec == std::errc())
    return fmt::format("floating point `{}`", plain_double_text(value));
  // Reached when the double conversion fails too, as for `1e999`, which is out of range.
  return fmt::format("floating point `{}`", text);
}

std::string describe(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return scalar.flag ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Number:
      return describe_number(scalar.text);
    case Scalar::Kind::String:
      return "string " + quoted_for_message(scalar.text);
  }
  return "null";
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string untagged_mismatch(std::string_view expected) {
  return fmt::format("data did not match any variant of {}", expected);
}

std::string unknown_role(std::string_view role) {
  std::string text = fmt::format("unknown variant `{}`, expected one of ", role);
  bool first = true;
  // The list follows kMessageRoles, so a role added there, or a change of order, changes this
  // message as well.
  for (const MessageRole known : kMessageRoles) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("`{}`", role_name(known));
  }
  return text;
}

}  // namespace varnhold::wire::detail
