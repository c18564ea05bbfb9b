#pragma once
// The forwarding core: carries out a route plan for a chat request, whole or streamed,
// to the local model server or a remote upstream, with the plan's fallback. Every front
// door ends here.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "proxy/exchange.hpp"
#include "proxy/plan.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

struct Answer {
  Result result;
  Outcome outcome;
};

// Sends `request` as `plan` says (`request` and `plan` are worked on in place: the local
// path takes the kept messages) and answers with the target's status and body, whole or as
// a relayed event stream. `client_auth` is the client's own authorization value.
boost::asio::awaitable<Answer> forward_chat(const RequestContext& ctx, RoutePlan& plan,
                                            wire::ChatCompletionRequest& request,
                                            const std::optional<std::string>& client_auth, bool streaming);

}  // namespace varnhold::proxy
