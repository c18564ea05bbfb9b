#pragma once

#include <expected>
#include <string_view>

#include "wire/json_io.hpp"

namespace varnhold::wire::detail {

// read_chat_request always taking the tokenizer's validating path, which it otherwise takes only for bodies
// that are not valid UTF-8. Both paths must agree; tests and the fuzz target compare them.
std::expected<ChatCompletionRequest, ReadError> read_chat_request_validating(std::string_view body);

}  // namespace varnhold::wire::detail
