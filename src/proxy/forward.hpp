#pragma once
// Non-streaming forwarding: to the remote upstream selected for the model (with or
// without bypass) and to the local model server. Answers are passed on byte for byte.

#include "proxy/chat_common.hpp"

namespace varnhold::proxy {

boost::asio::awaitable<ChatResult> non_stream_chat_completions(const ChatContext& ctx,
                                                               const wire::ChatCompletionRequest& request,
                                                               const std::optional<std::string>& client_auth);

boost::asio::awaitable<ChatResult> upstream_passthrough(const ChatContext& ctx,
                                                        const wire::ChatCompletionRequest& request,
                                                        const std::optional<std::string>& client_auth);

boost::asio::awaitable<ChatResult> local_llm_passthrough(const ChatContext& ctx,
                                                         const wire::ChatCompletionRequest& request);

}  // namespace varnhold::proxy
