#pragma once
// What the route planner would decide for one request body, without sending anything: the door's
// intake (its reading of the body, its early-remote reasons and refusals) and the plan, as text
// for people and as JSON for scripts. Pure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "proxy/plan.hpp"

namespace varnhold::proxy {

enum class ExplainDoor { Chat, Responses, Messages };
std::optional<ExplainDoor> parse_explain_door(std::string_view name);

struct Explanation {
  std::string door;
  std::string model_asked;
  std::optional<std::string> early_remote;  // the door sends it remote unread by the planner
  RoutePlan plan;
  std::string target;    // "local", "remote" or "bypass"
  std::string upstream;  // the upstream's name ("local" for the local model)
  std::string url;       // without user information
  std::string model_sent;
};

// The decision for `body` at `door`; the error is the refusal the door would answer with.
std::expected<Explanation, std::string> explain(const config::Config& config, ExplainDoor door, std::string_view body);

std::string explanation_text(const Explanation& e);
std::string explanation_json(const Explanation& e);
// A refusal as a JSON string value (quoted and escaped).
std::string explanation_refusal_json(std::string_view refusal);

}  // namespace varnhold::proxy
