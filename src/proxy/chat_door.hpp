#pragma once
// The chat completions front door: intake and refusals of "/v1/chat/completions", the
// request line, the route plan and the hand-over to the forwarding core.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

inline constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

// True for application/json and application/*+json (parameters allowed).
bool is_json_media_type(std::string_view content_type);

// How the local model finds a request now: marked up, and with a free place.
PlanInput::LocalView local_view(const State& state);

// Notes a route plan in the request's record and log as every door does: its classification and
// routing line. A plan that refuses the request gives the refusal to answer with.
std::optional<http::Response> note_plan(const State& state, RequestRecord& record, const RoutePlan& plan);

// Answers one chat request; errors in the OpenAI shape. Fills `record` and hands it to the
// relay of a streamed answer (a whole answer is counted by the caller).
boost::asio::awaitable<http::Response> chat_door(const State& state, http::Request& request, RequestRecord& record);

}  // namespace varnhold::proxy
