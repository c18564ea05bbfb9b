/*
 * Counts and logs a chat request, then passes it to exactly one forwarding coroutine, tested in a
 * fixed order: streaming, bypass, fast local routing, the local model asked for by name, then the
 * remote path. Only the fast route rewrites the request, giving it the local model's name and a
 * trimmed message list. The client's authorization value goes to the streaming, bypass and remote
 * paths, never to the local one.
 */
#include "proxy/chat_handler.hpp"

#include "intent/classifier.hpp"
#include "log/log.hpp"
#include "proxy/forward.hpp"
#include "proxy/budget.hpp"
#include "proxy/stream.hpp"

#include <algorithm>

namespace varnhold::proxy {
namespace {

// The size test must come first, because std::equal gets no end for b and would read past a
// shorter one.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool fast_local_eligible(const config::RoutingConfig& routing, std::string_view intent, float confidence) {
  const bool listed = std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                                  [&](const std::string& entry) { return ascii_iequal(entry, intent); });
  // The threshold itself passes: at 0.8, a confidence of 0.8 is eligible and 0.79 is not. An empty
  // intent list makes nothing eligible.
  return listed && confidence >= routing.confidence_threshold;  // false for NaN
}

boost::asio::awaitable<ChatResult> chat_completions_handler(const State& state, const http::Request& http,
                                                            wire::ChatCompletionRequest& request) {
  const ChatContext ctx{state, http.gone};
  auto client_auth = client_authorization(http.head.headers);
  state.requests_processed->increment();
  const bool bypass = bypass_requested(http.head.headers);
  const bool streaming = request.stream.value_or(false);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), streaming, bypass);

  // Streaming is tested before bypass, so a request that asks for both takes the streaming path.
  if (streaming) co_return co_await stream_chat_completions(ctx, request, client_auth);
  if (bypass) co_return co_await upstream_passthrough(ctx, request, client_auth);

  const auto& config = state.config;
  const auto classification = intent::FastClassifier::classify_fast(request.messages);
  const std::string_view intent_name = intent::intent_name(classification.intent);
  // A request that already names the local model skips classification routing and reaches the
  // local path below with its messages untrimmed.
  if (request.model != config.llm.model &&
      fast_local_eligible(config.routing, intent_name, classification.confidence)) {
    auto kept = truncate_for_local(request.messages, local_budget(config.llm.max_context));
    if (!kept.empty()) {
      log::info(log::kServer, "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                intent_name, classification.confidence, kept.size(), request.messages.size());
      request.model = config.llm.model;  // the received request is not needed any more
      request.messages = std::move(kept);
      co_return co_await local_llm_passthrough(ctx, request);
    }
    log::info(log::kServer,
              "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
              intent_name, classification.confidence, request.messages.size());
  }
  if (request.model == config.llm.model) co_return co_await local_llm_passthrough(ctx, request);
  co_return co_await non_stream_chat_completions(ctx, request, client_auth);
}

}  // namespace varnhold::proxy
