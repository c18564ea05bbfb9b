/*
 * Turns a RapidJSON error code and byte offset into the reader's own wording and position.
 * syntax_error hands both to describe, which picks a message from the code, the byte at the offset
 * and sometimes the bytes before it, since RapidJSON reports one code for faults that read
 * differently here. The chosen index then goes to position_text, whose text is joined to the
 * message. Nothing is kept between calls.
 */
#include "wire/syntax_error.hpp"

#include <cctype>
#include <string>

#include "wire/json_text.hpp"

namespace varnhold::wire::detail {

namespace {

constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The last byte before `offset` that is not whitespace, or 0.
char previous_token_byte(std::string_view body, std::size_t offset) {
  // The decrement comes first, so the byte at `offset` itself is not looked at and `offset` may
  // equal the size. In `[1, ]` with offset 4 it skips the space at 3 and returns the comma at 2.
  while (offset > 0) {
    const char c = body[--offset];
    if (!is_blank(c)) return c;
  }
  return '\0';
}

// Looser than a real number: it only finds where an already recognised number stops.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Fault {
  std::string_view message;
  // Usually one past the offending byte: `{"a" 1}` fails at offset 5 and gives 6. At the end of
  // input it can be size + 1.
  std::size_t index;  // the position reported
};

Fault describe(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset) {
  using namespace rapidjson;
  const std::size_t size = body.size();
  const bool at_end = offset >= size;
  // A NUL byte in the body gives the same '\0', so the branches test at_end to recognise the end.
  const char here = at_end ? '\0' : body[offset];
  const std::size_t peek = offset + 1;  // just after the offending byte
  switch (code) {
    case kParseErrorDocumentEmpty:
      return {at_end ? "EOF while parsing a value" : "expected value", peek};
    case kParseErrorDocumentRootNotSingular:
      return {"trailing characters", peek};
    case kParseErrorValueInvalid:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: {
      if (at_end) {
        // `[` alone ends inside a list, while `[1,` ends where a value was due.
        const bool in_empty_list =
            code == kParseErrorValueInvalid && previous_token_byte(body, offset) == '[';
        return {in_empty_list ? "EOF while parsing a list" : "EOF while parsing a value", peek};
      }
      // Taken without skipping blanks, because only a byte touching the fault belongs to the same
      // token: `-x` is an invalid number, `trux` a broken literal.
      const char before = offset > 0 ? body[offset - 1] : '\0';
      if (code != kParseErrorValueInvalid || before == '-' || (before >= '0' && before <= '9') ||
          before == '.')
        return {"invalid number", peek};
      if (here == ']' && previous_token_byte(body, offset) == ',') return {"trailing comma", peek};
      if (is_letter(before)) return {"expected ident", peek};
      return {"expected value", peek};
    }
    case kParseErrorObjectMissName:
      if (at_end) {
        const bool after_comma = previous_token_byte(body, offset) == ',';
        return {after_comma ? "EOF while parsing a value" : "EOF while parsing an object", peek};
      }
      // RapidJSON accepts `{}`, so a brace reported here follows a comma.
      if (here == '}') return {"trailing comma", peek};
      return {"key must be a string", peek};
    case kParseErrorObjectMissColon:
      return {at_end ? "EOF while parsing an object" : "expected `:`", peek};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return {at_end ? "EOF while parsing an object" : "expected `,` or `}`", peek};
    case kParseErrorArrayMissCommaOrSquareBracket:
      return {at_end ? "EOF while parsing a list" : "expected `,` or `]`", peek};
    case kParseErrorStringMissQuotationMark:
      return {at_end ? "EOF while parsing a string" : kControlCharacter, peek};
    case kParseErrorStringEscapeInvalid:
      // The byte at the offset separates a raw control character from a bad escape. The cast keeps
      // bytes from 0x80 up from comparing as negative where char is signed.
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
      std::size_t end = offset;
      while (end < size && is_number_byte(body[end])) ++end;
      // Already one past the number, so nothing is added: `1e999` at offset 0 gives 5.
      return {"number out of range", end};
    }
    default:
      return {at_end ? "EOF while parsing a value" : "expected value", peek};
  }
}

}  // namespace

ReadError syntax_error(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset) {
  const Fault fault = describe(body, code, offset);
  return ReadError{ReadError::Kind::Syntax, std::string(fault.message) + position_text(body, fault.index)};
}

}  // namespace varnhold::wire::detail
