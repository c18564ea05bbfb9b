#include "proxy/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "intent/classifier.hpp"
#include "proxy/budget.hpp"

namespace varnhold::proxy {

std::string_view target_name(Target target) {
  switch (target) {
    case Target::Local:
      return "local";
    case Target::Bypass:
      return "bypass";
    case Target::Remote:
      break;
  }
  return "remote";
}

bool fast_local_eligible(const config::RoutingConfig& routing, std::string_view intent, float confidence) {
  return std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                     [&](const std::string& entry) { return base::iequals(entry, intent); }) &&
         confidence >= routing.confidence_threshold;  // false for NaN
}

namespace {

bool listed(const std::vector<std::string>& names, std::string_view intent) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& entry) { return base::iequals(entry, intent); });
}

// Turns `plan` into a local plan with the messages the budget keeps; false when nothing fits.
bool go_local(const config::Config& config, const PlanInput& input, RoutePlan& plan, std::string_view label) {
  auto kept = truncate_for_local(input.messages, local_budget(config.llm.max_context), input.extra_system_bytes);
  if (kept.empty()) return false;
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}", label, *plan.intent,
                              plan.confidence, kept.size(), input.messages.size());
  plan.target = Target::Local;
  plan.model = config.llm.model;
  plan.kept = std::move(kept);
  plan.overflow_fallback = true;
  return true;
}

}  // namespace

RoutePlan plan_route(const config::Config& config, const PlanInput& input) {
  const auto& routing = config.routing;
  RoutePlan plan;
  plan.model = std::string(input.model);
  // Without local-only intents a bypass needs no classification.
  if (input.bypass && !input.streaming && routing.local_only_intents.empty()) {
    plan.target = Target::Bypass;
    plan.upstream = config.resolve_upstream(input.model);
    return plan;
  }

  const auto classification = intent::FastClassifier::classify_fast(input.messages);
  plan.intent = intent::intent_name(classification.intent);
  plan.confidence = classification.confidence;
  // Whole answers and streams name their routing lines apart.
  const std::string_view label = input.streaming ? "Fast routing" : "Fast routing (non-stream)";
  const bool names_local = input.model == config.llm.model;

  if (listed(routing.local_only_intents, *plan.intent)) {
    if (!go_local(config, input, plan, label)) {
      plan.refusal = fmt::format("intent {} is local-only and the conversation does not fit the local model's "
                                 "context budget",
                                 *plan.intent);
      return plan;
    }
    plan.overflow_fallback = false;  // local-only never goes remote
    return plan;
  }
  if (input.bypass && !input.streaming) {
    plan.target = Target::Bypass;
    plan.upstream = config.resolve_upstream(input.model);
    return plan;
  }
  if (names_local) {
    plan.target = Target::Local;
    plan.overflow_fallback = true;
    return plan;
  }
  const bool remote_only = listed(routing.remote_only_intents, *plan.intent);
  const bool fast_listed = listed(routing.fast_local_intents, *plan.intent);
  if (!remote_only && fast_local_eligible(routing, *plan.intent, plan.confidence)) {
    if (go_local(config, input, plan, label)) return plan;
    plan.log_line = fmt::format("{}: intent={} conf={:.2f} — all {} messages exceed local budget, falling back{}",
                                label, *plan.intent, plan.confidence, input.messages.size(),
                                input.streaming ? " to remote" : "");
  } else if (!remote_only && !routing.uncertain_fallback_to_remote &&
             (classification.intent == intent::Intent::UNKNOWN || fast_listed)) {
    if (go_local(config, input, plan, label)) return plan;
  }
  plan.target = Target::Remote;
  plan.upstream = config.resolve_upstream(input.model);
  return plan;
}

std::optional<RoutePlan> local_fallback_plan(const config::Config& config, const PlanInput& input) {
  auto kept = truncate_for_local(input.messages, local_budget(config.llm.max_context), input.extra_system_bytes);
  if (kept.empty()) return std::nullopt;
  RoutePlan plan;
  plan.target = Target::Local;
  plan.model = config.llm.model;
  plan.kept = std::move(kept);
  return plan;
}

}  // namespace varnhold::proxy
