#pragma once
// A remote request's chain of targets: the upstream first selected, then its entry's
// `fallbacks` in order, then the local model when routing.offline_fallback_to_local asks for
// it. run_chain sends the request along it, with the retries of each upstream, until an
// upstream answers with something that is not a failure worth another try, or the chain ends.
//
// Any front door uses it: the door builds the chain, gives a builder of its outgoing request
// per target, and answers from what comes back. A chain that reaches `local` hands the request
// back to the door (ChainResult::local), which answers from the local model under its own
// translation rules; a door that cannot do that builds its chain with `local_allowed` false.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "proxy/exchange.hpp"
#include "proxy/retry.hpp"

namespace varnhold::proxy {

struct ChainTarget {
  bool local = false;    // the local model server
  std::string name;      // an upstreams[] name, "default" (server.upstream_url) or "local"
  std::string model;     // the model it is asked for
  config::UpstreamSelection selection;  // remote targets: url, api_key, user agent
  bool first = false;         // the upstream first selected: the only one the client's credential may reach
  bool offline_only = false;  // reached only when the upstreams before it cannot be reached
};

// The chain of a request for `model` first selected to go to `entry` (null: the default
// upstream of the request's API, `anthropic` or not). `local_allowed` false leaves local targets
// out. The targets' urls are what a forwarded path after "/v1" is appended to for Anthropic
// entries (their API base plus "/v1"), and the configured url otherwise.
std::vector<ChainTarget> build_chain(const config::Config& config, const config::UpstreamConfig* entry,
                                     std::string_view model, bool local_allowed, bool anthropic = false);

// The target a failure of target `current` moves on to: the next one that takes this kind of
// failure. Nothing when the failure is not worth another try or no target is left.
std::optional<std::size_t> next_target(std::span<const ChainTarget> chain, std::size_t current,
                                       const RetryPolicy& policy, const Failure& failure);

// How a target is authorised: the client's credential (unless the entry has its own key) only on
// the first target; a fallback's own key, or none.
Authorization target_authorization(const ChainTarget& target, const std::optional<std::string>& client_auth);

struct ChainResult {
  std::size_t target = 0;  // the target that answered, or the last one tried
  // The answer, head received and body unread (a success, or a failure passed on as it is),
  // or the last failure to reach an upstream. Unset when the chain reached a local target
  // or the client went away.
  std::optional<std::expected<std::unique_ptr<upstream::Transfer>, upstream::Error>> sent;
  bool local = false;  // the chain reached a local target: the door answers from the local model
};

// Builds the outgoing request for one target; called once per attempt.
using RequestBuilder = std::function<upstream::Request(const ChainTarget&)>;

// Sends the request along `chain` (non-empty, first target remote) from its first target. With
// `retry` false every target is tried once (a body too large to keep). Counts retries and
// fallbacks into the statistics and the request's record, and names each target in it.
boost::asio::awaitable<ChainResult> run_chain(const RequestContext& ctx, std::span<const ChainTarget> chain,
                                              const RequestBuilder& build, bool retry = true);

// "Fallback: upstream=A → B: why" at ERROR, counted under "A→B"; for the offline fallback the
// line says so. For steps a door takes itself (the context-overflow fallback).
void note_fallback(const RequestContext& ctx, std::string_view from, const ChainTarget& to, std::string_view why);

}  // namespace varnhold::proxy
