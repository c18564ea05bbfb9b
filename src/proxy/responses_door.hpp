#pragma once
// The Responses API front door, "POST /v1/responses": the request is read into chat terms and
// decided by the route planner like a chat request. A local decision goes through the forwarding
// core as a chat request, with the answer translated back into a Response object or Responses
// events; everything else is relayed unchanged to the remote upstream.

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

// Fills `record` and hands it to the relay of a streamed or forwarded answer (a whole answer is
// counted by the caller). Errors in the OpenAI shape.
boost::asio::awaitable<http::Response> responses_door(const State& state, http::Request& request,
                                                      RequestRecord& record);

}  // namespace varnhold::proxy
