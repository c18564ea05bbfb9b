#pragma once

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string_view>

#include "wire/json_io.hpp"

namespace varnhold::wire::detail {

// Turns a fault of the JSON tokenizer at byte `offset` of `body` into the reader's syntax error, e.g.
// "expected `:` at line 1 column 6" or "EOF while parsing an object at line 3 column 1".
ReadError syntax_error(std::string_view body, rapidjson::ParseErrorCode code, std::size_t offset);

}  // namespace varnhold::wire::detail
