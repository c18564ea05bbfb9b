#pragma once
// Error answers in the shape of the API a front door speaks. The shape belongs to the door,
// not to the error: the same upstream failure reads as an OpenAI error on the chat route
// and as an Anthropic error on the Messages route.

#include <string>

#include "error/error.hpp"
#include "http/message.hpp"

namespace varnhold::proxy {

enum class ErrorShape {
  OpenAi,     // {"error":{"code":CODE,"message":MESSAGE}}
  Anthropic,  // {"error":{"message":MESSAGE,"type":TYPE},"type":"error"}
};

// The JSON body of `error` in `shape`, compact with the keys of every object in byte-wise order.
std::string error_body(const Error& error, ErrorShape shape);

// The error's status with its body in `shape` as "application/json".
http::Response error_answer(const Error& error, ErrorShape shape);

// A refusal of Varnhold's own (not an Error kind), e.g. 400 "LOCAL_ONLY", in `shape`; the
// Anthropic shape takes its type from the status.
http::Response refusal_answer(unsigned status, std::string_view code, std::string_view message, ErrorShape shape);

}  // namespace varnhold::proxy
