#pragma once

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/json_io.hpp"

// The texts of the reader's errors. Every message ends with the place it names, " at line L column C".
namespace varnhold::wire::detail {

// Turns a fault of the JSON tokenizer at byte `offset` of `body` into the reader's syntax error, e.g.
// "expected `:` at line 1 column 6" or "EOF while parsing an object at line 3 column 1".
ReadError syntax_error(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset);

// A syntax error the reader finds itself, placed just before byte `index` of `body`.
ReadError syntax_error(std::string_view body, std::string_view message, std::size_t index);

// A data error about the value at `path` ("messages[0].role"; empty for the body itself), placed just before
// byte `end` of `body`: "messages[0].role: unknown variant ... at line 1 column 40".
ReadError data_error(std::string_view body, std::string_view path, std::string_view message, std::size_t end);

// A scalar as the tokenizer hands it over: numbers and strings with their text.
struct Scalar {
  enum class Kind { Null, Bool, Number, String } kind;
  std::string_view text;
  bool flag = false;  // booleans
};

// How a number names itself in a message: "integer `5`" or "floating point `1.5`".
std::string describe_number(std::string_view text);

// How a scalar names itself in a message: "null", "boolean `true`", "integer `5`", "string \"x\"".
std::string describe(const Scalar& scalar);

// "invalid type: <what>, expected <expected>": the value is of another JSON type than expected.
std::string invalid_type(std::string_view what, std::string_view expected);
// "invalid value: <what>, expected <expected>": the value has the right type but is out of range.
std::string invalid_value(std::string_view what, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// For a value of an untagged type such as "untagged enum MessageContent" that fits none of its forms.
std::string untagged_mismatch(std::string_view expected);
// For a role that is not one of the roles a message may have.
std::string unknown_role(std::string_view role);

}  // namespace varnhold::wire::detail
