#pragma once
// Streaming chat: the local-first route decision, the relay through the SSE tap,
// and the one fallback to the remote upstream when the local model's context overflows.

#include "proxy/chat_common.hpp"

namespace varnhold::proxy {

// Works on `request` in place (the local path may cut it down).
boost::asio::awaitable<ChatResult> stream_chat_completions(const ChatContext& ctx,
                                                           wire::ChatCompletionRequest& request,
                                                           const std::optional<std::string>& client_auth);

}  // namespace varnhold::proxy
