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
#include "health/diversion.hpp"
#include "proxy/budget.hpp"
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
  // The chat request's own tool definitions, measured as system text when a cut is made.
  const std::vector<wire::Tool>* tools = nullptr;
  // The local model as the request finds it: marked up, and with a free place (llm.max_concurrent).
  struct LocalView {
    bool up = true;
    bool room = true;
  };
  LocalView local{};
};

// The rules a decision names ("x-varnhold-route-reason", `varnhold explain`).
inline constexpr std::string_view kRuleLocalOnly = "local_only";
inline constexpr std::string_view kRuleNamesLocal = "names llm.model";
inline constexpr std::string_view kRuleRemoteOnly = "remote_only";
inline constexpr std::string_view kRuleFastLocal = "fast-local";
inline constexpr std::string_view kRuleUncertain = "uncertain";
inline constexpr std::string_view kRuleDefault = "default";
inline constexpr std::string_view kRuleBypass = "bypass";

// What the budget decided by, for a plan that asked it.
struct BudgetFigures {
  std::uint64_t budget = 0;       // budget units (three quarters of llm.max_context)
  std::uint64_t system_size = 0;  // size units, tool definitions included
  std::uint64_t kept_size = 0;    // size units of the kept non-system messages
  std::size_t kept = 0;           // messages kept, system ones included
  std::size_t received = 0;
  std::size_t first_kept = 0;     // index of the oldest non-system message kept
  bool fits = false;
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
  // The rule that decided (kRule...).
  std::string_view rule = kRuleDefault;
  // The text the classifier read: the question without agent scaffolding.
  std::string classified_text;
  // Set when the budget was asked.
  std::optional<BudgetFigures> figures;
  // Set when tool outputs were shortened to make the conversation fit the local model.
  struct ToolOutputs {
    std::size_t shortened = 0;
    std::size_t total = 0;
    std::uint64_t bytes_saved = 0;
  };
  std::optional<ToolOutputs> tool_outputs;
  // Set when the classifier chose the local model but it was down or busy: the plan is remote.
  std::optional<health::Diversion> diverted;

  // A local plan the classifier made (fast-local or uncertain): when the local model cannot take it,
  // the request goes where it would have gone without the classifier. Plans naming llm.model and
  // local-only ones have no other place.
  bool divertible() const { return target == Target::Local && (rule == kRuleFastLocal || rule == kRuleUncertain); }
};

// The budget's cut of `input` for the local model: every size the local request carries (tool
// definitions, images) counted, the question found with routing.ignore_tags.
Cut local_cut(const config::Config& config, const PlanInput& input);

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
