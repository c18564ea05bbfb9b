/*
 * Turns an error or a refusal into a JSON answer in the shape its door speaks. Both public routes
 * to a body end in body_of, so an Error and a refusal with the same status, code and message read
 * alike. The OpenAI shape carries the code, whereas the Anthropic shape drops it and derives a
 * type from the status.
 */
#include "proxy/error_answer.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string_view>

namespace varnhold::proxy {
namespace {

// Anthropic's error type for an answer status.
std::string_view anthropic_type(unsigned status) {
  // Statuses without a case of their own, such as 500 or 502, fall to the generic "api_error".
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    default:
      return "api_error";
  }
}

void put(rapidjson::Writer<rapidjson::StringBuffer>& writer, std::string_view key, std::string_view value) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string body_of(unsigned status, std::string_view code, std::string_view message, ErrorShape shape) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("error");
  writer.StartObject();
  // The branches close the inner object themselves, because the Anthropic shape adds an outer
  // "type" after it. That gives {"error":{"message":"m","type":"not_found_error"},"type":"error"}
  // for a 404.
  if (shape == ErrorShape::Anthropic) {
    put(writer, "message", message);
    put(writer, "type", anthropic_type(status));
    writer.EndObject();
    put(writer, "type", "error");
  } else {
    put(writer, "code", code);
    put(writer, "message", message);
    writer.EndObject();
  }
  // Closes the outer object, which both branches leave open.
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string error_body(const Error& error, ErrorShape shape) {
  return body_of(error.status(), error.code(), error.message(), shape);
}

http::Response refusal_answer(unsigned status, std::string_view code, std::string_view message, ErrorShape shape) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "application/json");
  response.body = body_of(status, code, message, shape);
  return response;
}

http::Response error_answer(const Error& error, ErrorShape shape) {
  return refusal_answer(error.status(), error.code(), error.message(), shape);
}

}  // namespace varnhold::proxy
