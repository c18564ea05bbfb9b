#pragma once
// The door of every other "/v1/..." path (embeddings, completions, files, audio, images,
// responses, ...): picks the server by the body's model or "x-varnhold-upstream", forwards
// the request under the header rules, and relays the answer as it arrives, counting usage.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/plan.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

// JSON bodies are held whole to read their model, up to this size.
inline constexpr std::size_t kForwardJsonLimit = 16 * 1024 * 1024;

// The body bytes the door takes for `head`: the JSON limit, or server.max_forward_body_mb.
std::size_t forward_body_limit(const config::Config& config, const http::RequestHead& head);

// Bodies other than JSON are streamed to the upstream as they arrive, never held whole.
bool forward_streams_body(const http::RequestHead& head);

// Fills `record` and hands it to the relay of the answer (an answer of its own is counted by the caller).
boost::asio::awaitable<http::Response> forward_door(const State& state, http::Request& request,
                                                    RequestRecord& record);

// How a door that speaks to the local model through its own translation answers a remote
// request whose chain reaches the local model (an entry's `fallbacks: [..., local]`, or the
// offline fallback). Without one, the chain leaves the local model out.
struct LocalFallback {
  // Readies the local request: the budget applied to the door's translated messages. False when
  // nothing fits: the chain then leaves the local model out, and its last failure is passed on.
  std::function<bool()> ready;
  // The door's answer from the local model, under its own translation.
  std::function<boost::asio::awaitable<http::Response>()> answer;
  bool answered = false;  // the chain reached the local model, and `answer` gave the client's answer
};

// The LocalFallback of a door that answers from the local model as a RoutePlan says: the plan
// local_fallback_plan makes of `input` (which must outlive it), handed to `answer`.
LocalFallback local_fallback(const config::Config& config, const PlanInput& input,
                             std::function<boost::asio::awaitable<http::Response>(RoutePlan&)> answer);

// How a door that answers some requests itself hands one on unchanged.
struct RelayOptions {
  bool count_request = true;  // false: the door counted it in its endpoint entry already
  bool remote_only = false;   // never the local model server, whatever the body's model
  LocalFallback* local = nullptr;  // the door's answer when the chain reaches the local model
};
// forward_door with `options`.
boost::asio::awaitable<http::Response> relay_unchanged(const State& state, http::Request& request,
                                                       RequestRecord& record, RelayOptions options);

// Where a forwarded request goes.
struct ForwardDestination {
  std::string base_url;  // the request's target after "/v1" is appended to it
  std::string name;      // entry name, "default" or "local"
  HeaderPolicy headers;
  Target target = Target::Remote;  // the local model server, or a remote upstream
  const config::UpstreamConfig* entry = nullptr;  // remote: its entry, whose chain it goes along; null for the default
};

// The Anthropic upstream for `model`: the `api: anthropic` entry that lists it, else
// server.anthropic_upstream_url; its url is the API base, so "/v1" is added.
ForwardDestination anthropic_destination(const config::Config& config, std::string_view model);

// Sends `request` as received (method, target with its query, body) to `destination` under the
// header rules and relays the answer as it arrives, counting its usage under the path's endpoint
// entry and `model` (the request itself too, unless the door counted it already). Fills `record`
// and hands it to the relay; a failure before the answer is an error answer in `shape`. With
// `local`, a chain that reaches the local model is answered by it.
boost::asio::awaitable<http::Response> forward_to(const State& state, http::Request& request, RequestRecord& record,
                                                  const ForwardDestination& destination,
                                                  std::optional<std::string> model, ErrorShape shape,
                                                  bool count_request = true, LocalFallback* local = nullptr);

}  // namespace varnhold::proxy
