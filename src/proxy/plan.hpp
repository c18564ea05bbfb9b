#pragma once
// The route plan: where one request goes and what it carries there. Pure: it reads the
// configuration, the request's model, messages and flags, and does no I/O. Every front
// door asks it, and the forwarding core carries the plan out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

enum class Target { Local, Remote, Bypass };

// "local", "remote" or "bypass".
std::string_view target_name(Target target);

struct PlanInput {
  std::string_view model;  // the model the client asked for
  const std::vector<wire::ChatMessage>& messages;
  bool streaming = false;
  bool bypass = false;  // "x-varnhold-bypass: true"; honoured for whole (non-streaming) answers only
  // Bytes of JSON text that go with every local request besides the messages (tool definitions):
  // they count as system text of the local budget.
  std::uint64_t extra_system_bytes = 0;
};

struct RoutePlan {
  Target target = Target::Remote;
  std::string model;  // the model name the target is asked for
  // Local only: the messages the budget kept, when the plan cut them; unset means "as received".
  std::optional<std::vector<wire::ChatMessage>> kept;
  // Remote and bypass: the upstream that serves the client's model.
  std::optional<config::UpstreamSelection> upstream;
  // The classification the decision used; unset when the request was not classified (bypass).
  std::optional<std::string_view> intent;
  float confidence = 0.0f;
  // The routing line to write at INFO, if the decision has one.
  std::optional<std::string> log_line;
  // A local answer of 400 that reports a context overflow, whole or streamed, is sent again,
  // complete, to the upstream of the client's model (never for a local-only intent).
  bool overflow_fallback = false;
  // Set when the request must not be sent anywhere: its intent is local-only and nothing fits
  // the local budget. The door refuses it with 400 and code "LOCAL_ONLY".
  std::optional<std::string> refusal;
};

// True when the classification lets a request go to the local model: its intent is
// listed in routing.fast_local_intents (ASCII case ignored) and its confidence
// reaches routing.confidence_threshold.
bool fast_local_eligible(const config::RoutingConfig& routing, std::string_view intent, float confidence);

// The decision, first match wins: an intent in routing.local_only_intents goes local whatever
// its confidence (never remote, bypass included); a request naming llm.model goes local as
// received; an intent in routing.remote_only_intents goes remote; the fast-local rule; with
// routing.uncertain_fallback_to_remote off, an UNKNOWN intent or a fast-local one below the
// threshold goes local when it fits; everything else goes remote.
RoutePlan plan_route(const config::Config& config, const PlanInput& input);

// The plan of a remote request whose fallback chain reached the local model: llm.model with the
// messages the budget keeps, never sent remote again on a context overflow. Unset when nothing fits.
std::optional<RoutePlan> local_fallback_plan(const config::Config& config, const PlanInput& input);

// What carrying out a plan came to: the target whose answer the client got, and whether
// a fallback took place on the way.
struct Outcome {
  Target answered = Target::Remote;
  bool fell_back = false;
};

}  // namespace varnhold::proxy
