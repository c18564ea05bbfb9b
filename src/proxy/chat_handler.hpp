#pragma once
// Intake of chat requests and the local-or-remote decision for non-streaming ones.

#include "proxy/chat_common.hpp"

namespace varnhold::proxy {

// Counts and logs the request, then dispatches it to exactly one forwarding path.
boost::asio::awaitable<ChatResult> chat_completions_handler(const State& state, const http::Request& http,
                                                            wire::ChatCompletionRequest& request);

// True when the classification lets a request go to the local model: its intent is
// listed in routing.fast_local_intents (ASCII case ignored) and its confidence
// reaches routing.confidence_threshold.
bool fast_local_eligible(const config::RoutingConfig& routing, std::string_view intent, float confidence);

}  // namespace varnhold::proxy
