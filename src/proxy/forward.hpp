#pragma once
// The forwarding core: carries out a route plan for a chat request, whole or streamed,
// to the local model server or a remote upstream, with the plan's fallback. Every front
// door ends here: it brings the chat request for the local model, and, when it does not
// speak chat completions, a translator of the local answers and its own remote leg.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/error_answer.hpp"
#include "proxy/exchange.hpp"
#include "proxy/plan.hpp"
#include "proxy/translator.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

struct Answer {
  Result result;
  Outcome outcome;
};

// What a front door brings to the core besides its chat request. The chat door brings nothing.
struct DoorLeg {
  // The local model's answers in the door's terms; null relays them as chat completions.
  std::shared_ptr<AnswerTranslator> translator;
  // The remote leg of a context-overflow fallback (the client's request as received, to the
  // remote upstream); null sends the chat request, complete, to the client's model's upstream.
  std::function<boost::asio::awaitable<Answer>()> remote_fallback;
  // The shape of the core's own refusals (a local model with no free place).
  ErrorShape shape = ErrorShape::OpenAi;
};

// Sends `request` as `plan` says (`request` and `plan` are worked on in place: the local
// path takes the kept messages) and answers with the target's status and body, whole or as
// a relayed event stream. `client_auth` is the client's own authorization value.
boost::asio::awaitable<Answer> forward_chat(const RequestContext& ctx, RoutePlan& plan,
                                            wire::ChatCompletionRequest& request,
                                            const std::optional<std::string>& client_auth, bool streaming,
                                            const DoorLeg& door = {});

}  // namespace varnhold::proxy
