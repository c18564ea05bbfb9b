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
  const bool listed = std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                                  [&](const std::string& entry) { return base::iequals(entry, intent); });
  return listed && confidence >= routing.confidence_threshold;  // false for NaN
}

RoutePlan plan_route(const config::Config& config, const PlanInput& input) {
  RoutePlan plan;
  plan.model = std::string(input.model);
  if (input.bypass && !input.streaming) {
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
  if (!names_local && fast_local_eligible(config.routing, *plan.intent, plan.confidence)) {
    auto kept = truncate_for_local(input.messages, local_budget(config.llm.max_context));
    if (!kept.empty()) {
      plan.log_line = fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}", label, *plan.intent,
                                  plan.confidence, kept.size(), input.messages.size());
      plan.target = Target::Local;
      plan.model = config.llm.model;
      plan.kept = std::move(kept);
      plan.overflow_fallback = input.streaming;
      return plan;
    }
    plan.log_line = fmt::format("{}: intent={} conf={:.2f} — all {} messages exceed local budget, falling back{}",
                                label, *plan.intent, plan.confidence, input.messages.size(),
                                input.streaming ? " to remote" : "");
  }
  if (names_local) {
    plan.target = Target::Local;
    plan.overflow_fallback = input.streaming;
    return plan;
  }
  plan.target = Target::Remote;
  plan.upstream = config.resolve_upstream(input.model);
  return plan;
}

}  // namespace varnhold::proxy
