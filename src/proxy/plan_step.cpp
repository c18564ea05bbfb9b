#include "proxy/plan_step.hpp"

#include <fmt/format.h>

#include "proxy/image_step.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {
namespace {

// A local plan whose images the local model cannot read is decided as if nothing fitted: the
// classifier's choice goes remote, a local-only intent is refused.
void images_unreadable(const config::Config& config, RoutePlan& plan, const PlanInput& input) {
  if (plan.rule == kRuleLocalOnly) {
    plan.refusal = fmt::format("intent {} is local-only and the local model cannot read its images",
                               plan.intent.value_or("UNKNOWN"));
    return;
  }
  if (!plan.divertible()) return;  // a request naming the local model has no other place
  plan.log_line = fmt::format("{}: intent={} conf={:.2f} — images the local model cannot read → remote",
                              input.streaming ? "Fast routing" : "Fast routing (non-stream)",
                              plan.intent.value_or("UNKNOWN"), plan.confidence);
  plan.target = Target::Remote;
  plan.model = std::string(input.model);
  plan.kept.reset();
  plan.overflow_fallback = false;
  plan.tool_outputs.reset();
  plan.upstream = config.resolve_upstream(input.model);
}

}  // namespace

boost::asio::awaitable<void> prepare_plan(const State& state, RoutePlan& plan, const PlanInput& input,
                                          std::shared_ptr<http::ClientGone> gone) {
  if (plan.target != Target::Local || plan.refusal || !state.images) co_return;
  if (!has_inline_images(plan.kept ? *plan.kept : input.messages)) co_return;
  if (!state.images->available()) co_return;  // without the pipeline, images go as they are
  const auto result = co_await prepare_images(*state.images, state.config, plan, input.messages, std::move(gone));
  if (result.unreadable) images_unreadable(state.config, plan, input);
}

}  // namespace varnhold::proxy
