#pragma once
// Anthropic's Messages front door: "/v1/messages" and "/v1/messages/count_tokens". A request
// is read into the planner's terms and routed as a chat request is: the local model answers
// in chat completions, translated back into a Message or Messages events; a remote request
// goes, byte for byte, to the Anthropic upstream of its model. Errors in Anthropic's shape.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/message.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kCountTokensPath = "/v1/messages/count_tokens";

// Fills `record` and hands it to the relay of a streamed answer (a whole one is counted by the caller).
boost::asio::awaitable<http::Response> messages_door(const State& state, http::Request& request,
                                                     RequestRecord& record);

}  // namespace varnhold::proxy
