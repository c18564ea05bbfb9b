/*
 * Decides where one request goes by running an ordered chain of checks over its flags, model name
 * and classified intent, and returns the decision as a RoutePlan. Branches that choose the local
 * model on the intent go through go_local, which measures the conversation against the budget and
 * makes the plan local only when the cut fits. When it does not fit, control falls through to the
 * remote ending or, for a local-only intent, ends in a refusal. No state is kept between calls, so
 * everything a later step needs travels in the plan.
 */
#include "proxy/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "intent/classifier.hpp"
#include "proxy/tool_outputs.hpp"
#include "wire/json_io.hpp"
#include "wire/question.hpp"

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

BudgetRules budget_rules(const config::Config& config, const PlanInput& input, std::optional<std::size_t> question) {
  std::uint64_t extra = input.extra_system_bytes;
  // Tool definitions take up context although they are not messages: 300 extra bytes and 1200
  // bytes of tools JSON are budgeted as 1500.
  if (input.tools && !input.tools->empty()) extra += wire::tools_json_size(*input.tools);
  return BudgetRules{local_budget(config.llm.max_context), extra, config.llm.image_tokens, question};
}

shorten::Limits shorten_limits(const config::TextCompressionConfig& c) {
  return shorten::Limits{c.max_files_in_listing, c.max_lines_per_file, c.max_diff_hunks, c.include_file_sizes,
                         c.include_timestamps};
}

// The budget's cut; with text_compression.apply: local, a conversation that does not fit as received
// has its tool outputs shortened first (what it saved goes to `savings`).
Cut cut_shortening(const config::Config& config, const PlanInput& input, const BudgetRules& rules,
                   std::optional<RoutePlan::ToolOutputs>* savings) {
  // Cut first with nothing shortened, so a conversation that already fits keeps its tool outputs
  // whole.
  Cut cut = cut_for_local(input.messages, rules);
  if (cut.fits || config.text_compression.apply != "local") return cut;
  auto shortened = shorten_to_fit(input.messages, rules, shorten_limits(config.text_compression));
  if (!shortened) return cut;
  if (savings) *savings = RoutePlan::ToolOutputs{shortened->shortened, shortened->tool_outputs, shortened->bytes_saved};
  // The shortened messages have new sizes and need a cut of their own. It may still not fit
  // although `savings` is already written, which is why go_local clears the savings on failure.
  return cut_for_local(shortened->messages, rules);
}

BudgetFigures figures_of(const Cut& cut, const BudgetRules& rules, std::size_t received) {
  // Filled by position: the order must follow the fields of BudgetFigures, where swapped integers
  // would still compile.
  return BudgetFigures{rules.budget, cut.system_size, cut.kept_size, cut.kept.size(), received, cut.first_kept,
                       cut.fits};
}

// False, with the routing line saying why, when the local model cannot take a request the classifier
// sends it: marked down, or every place taken.
bool local_available(const PlanInput& input, RoutePlan& plan, std::string_view label) {
  // Down takes precedence over busy: a model that is both down and without room is reported as
  // Down. `plan.intent` must be set before this call.
  if (input.local.up && input.local.room) return true;
  plan.diverted = input.local.up ? health::Diversion::Busy : health::Diversion::Down;
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} — local model {} → remote", label, *plan.intent,
                              plan.confidence, health::diversion_name(*plan.diverted));
  return false;
}

// Turns `plan` into a local plan with the messages the budget keeps; false when nothing fits.
bool go_local(const config::Config& config, const PlanInput& input, RoutePlan& plan, std::string_view label,
              std::optional<std::size_t> question, std::string_view rule) {
  const BudgetRules rules = budget_rules(config, input, question);
  Cut cut = cut_shortening(config, input, rules, &plan.tool_outputs);
  // Recorded before the fit is checked, so a plan that ends up remote or refused still shows the
  // numbers behind it.
  plan.figures = figures_of(cut, rules, input.messages.size());
  if (!cut.fits) {
    plan.tool_outputs.reset();  // a remote request is sent as received
    return false;
  }
  // The line reads `cut.kept.size()`, so it has to be built before the messages are moved into the
  // plan.
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} → local LLM, messages {}/{}", label, *plan.intent,
                              plan.confidence, cut.kept.size(), input.messages.size());
  if (plan.tool_outputs)
    *plan.log_line += fmt::format(", tool outputs shortened {}/{} (−{} bytes)", plan.tool_outputs->shortened,
                                  plan.tool_outputs->total, plan.tool_outputs->bytes_saved);
  plan.target = Target::Local;
  plan.model = config.llm.model;
  plan.kept = std::move(cut.kept);
  plan.overflow_fallback = true;
  // Rule, target and model change only on success; after a failed cut the caller's values still
  // stand.
  plan.rule = rule;
  return true;
}

}  // namespace

Cut local_cut(const config::Config& config, const PlanInput& input) {
  const auto question = wire::find_question(input.messages, config.routing.ignore_tags);
  return cut_shortening(config, input, budget_rules(config, input, question.index), nullptr);
}

RoutePlan plan_route(const config::Config& config, const PlanInput& input) {
  const auto& routing = config.routing;
  RoutePlan plan;
  plan.model = std::string(input.model);
  // Without local-only intents a bypass needs no classification.
  if (input.bypass && !input.streaming && routing.local_only_intents.empty()) {
    plan.target = Target::Bypass;
    plan.rule = kRuleBypass;
    plan.upstream = config.resolve_upstream(input.model);
    return plan;
  }

  // The classifier reads the user's own words; without tags to ignore, the last user message as it is.
  auto question = wire::find_question(input.messages, routing.ignore_tags);
  const auto classification = routing.ignore_tags.empty()
                                  ? intent::FastClassifier::classify_fast(input.messages)
                                  : intent::FastClassifier::classify_text(question.text);
  // Moved only once the classifier has read the text; `question.index` is still needed by the cuts
  // below.
  plan.classified_text = std::move(question.text);
  plan.intent = intent::intent_name(classification.intent);
  plan.confidence = classification.confidence;
  // Whole answers and streams name their routing lines apart.
  const std::string_view label = input.streaming ? "Fast routing" : "Fast routing (non-stream)";
  const bool names_local = input.model == config.llm.model;

  // Tested before the bypass and the model name, so neither can send such an intent elsewhere.
  // Availability is not asked either: a local model that is down or busy does not divert it.
  if (listed(routing.local_only_intents, *plan.intent)) {
    plan.rule = kRuleLocalOnly;
    if (!go_local(config, input, plan, label, question.index, kRuleLocalOnly)) {
      // The target is still the default Remote here and no upstream is set, so a caller has to
      // look at `refusal` before the target.
      plan.refusal = fmt::format("intent {} is local-only and the conversation does not fit the local model's "
                                 "context budget",
                                 *plan.intent);
      return plan;
    }
    plan.overflow_fallback = false;  // local-only never goes remote
    return plan;
  }
  // Reached by a bypass when local-only intents are configured but this one is not among them;
  // unlike the early return, the plan then carries its intent and confidence.
  if (input.bypass && !input.streaming) {
    plan.target = Target::Bypass;
    plan.rule = kRuleBypass;
    plan.upstream = config.resolve_upstream(input.model);
    return plan;
  }
  // No cut is made, so `kept` stays unset and the messages go as received; a conversation that is
  // too long is left to the overflow fallback.
  if (names_local) {
    plan.target = Target::Local;
    plan.rule = kRuleNamesLocal;
    plan.overflow_fallback = true;
    return plan;
  }
  const bool remote_only = listed(routing.remote_only_intents, *plan.intent);
  const bool fast_listed = listed(routing.fast_local_intents, *plan.intent);
  if (remote_only) plan.rule = kRuleRemoteOnly;
  // With a threshold of 0.8, a listed intent at 0.9 enters here, while one at 0.6 goes on to the
  // uncertain branch. A request that enters and fails does not try that branch as well.
  if (!remote_only && fast_local_eligible(routing, *plan.intent, plan.confidence)) {
    if (local_available(input, plan, label)) {
      if (go_local(config, input, plan, label, question.index, kRuleFastLocal)) return plan;
      // Replaces nothing local_available wrote: that line belongs to the diverted case, this one
      // to a cut that did not fit.
      plan.log_line = fmt::format("{}: intent={} conf={:.2f} — all {} messages exceed local budget, falling back{}",
                                  label, *plan.intent, plan.confidence, input.messages.size(),
                                  input.streaming ? " to remote" : "");
    }
  } else if (!remote_only && !routing.uncertain_fallback_to_remote &&
             (classification.intent == intent::Intent::UNKNOWN || fast_listed)) {
    if (local_available(input, plan, label) && go_local(config, input, plan, label, question.index, kRuleUncertain))
      return plan;
  }
  // The plan may arrive here with figures, a diversion or a routing line from a failed local
  // attempt; they stay as the explanation, while model and messages are still the client's.
  plan.target = Target::Remote;
  plan.upstream = config.resolve_upstream(input.model);
  return plan;
}

std::optional<RoutePlan> local_fallback_plan(const config::Config& config, const PlanInput& input) {
  Cut cut = local_cut(config, input);
  if (!cut.fits) return std::nullopt;
  // `overflow_fallback` and `rule` keep their defaults, so this plan is neither sent remote on an
  // overflow nor divertible.
  RoutePlan plan;
  plan.target = Target::Local;
  plan.model = config.llm.model;
  plan.kept = std::move(cut.kept);
  return plan;
}

}  // namespace varnhold::proxy
