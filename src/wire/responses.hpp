#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "wire/chat.hpp"

// The Responses protocol as the service reads a client's request: what the route decision needs and the chat
// completions request that puts the same question to the local model. Pure: no I/O.
namespace varnhold::wire {

// The request's values that a Response object repeats, each as compact JSON text, with the value the API
// gives when the request left it out.
struct ResponseEcho {
  std::string instructions = "null";
  std::string max_output_tokens = "null";
  std::string metadata = "{}";
  std::string parallel_tool_calls = "true";
  std::string temperature = "1.0";
  std::string text = R"({"format":{"type":"text"}})";
  std::string tool_choice = R"("auto")";
  std::string tools = "[]";
  std::string top_p = "1.0";

  bool operator==(const ResponseEcho&) const = default;
};

struct ResponsesRequest {
  std::string model;
  bool stream = false;
  std::size_t items = 0;  // input items as received; a string input is one
  // The conversation and settings for the local model: instructions and developer/system items as system
  // messages, function tools, tool choice and sampling settings. Its model is the client's.
  ChatCompletionRequest chat;
  std::uint64_t tools_bytes = 0;  // compact JSON text of the tool definitions
  // Set when the local model cannot answer the request (the reason, for the log); it then goes to the remote
  // upstream unchanged.
  std::optional<std::string> not_local;
  ResponseEcho echo;
  std::set<std::string, std::less<>> custom_tools;  // free-form tools, offered as functions taking `input`
  // Tools offered inside a namespace tool, by name: the namespace their calls name.
  std::map<std::string, std::string, std::less<>> tool_namespaces;
};

// Reads a Responses request body. Nullopt when it is not a JSON object naming a model: such a body is not
// for the local model to judge.
std::optional<ResponsesRequest> read_responses_request(std::string_view body);

}  // namespace varnhold::wire
