/*
 * Handles one chat completion request from its raw body to the finished answer. chat_door checks
 * the media type and size, parses the body, plans a route, lets prepare_plan complete it and
 * passes it to note_plan, which records the decision and may end the request with a refusal.
 * Otherwise forward_chat sends it, and its result or error becomes the response. The RequestRecord
 * is filled along the way, so the steps depend on their order.
 */
#include "proxy/chat_door.hpp"

#include "base/ascii.hpp"
#include "log/log.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/forward.hpp"
#include "proxy/plan_step.hpp"
#include "wire/json_io.hpp"

namespace varnhold::proxy {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

http::Response plain(unsigned status, std::string body) {
  return typed_response(status, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // Parameters and surrounding blanks are dropped before the split at the slash:
  // "application/problem+json; charset=utf-8" is accepted, while "text/json" is not. The size
  // check refuses a subtype that is nothing but "+json".
  const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!base::iequals(type, "application")) return false;
  return base::iequals(subtype, "json") || (subtype.size() > 5 && base::iends_with(subtype, "+json"));
}

PlanInput::LocalView local_view(const State& state) {
  const auto& health = *state.local_health;
  return PlanInput::LocalView{health.up(), health.has_room()};
}

// Returns an answer only when the plan refuses the request; an empty result means go on. The
// refusal is looked at last, so shortened tool outputs and a diversion are counted for refused
// requests too.
std::optional<http::Response> note_plan(const State& state, RequestRecord& record, const RoutePlan& plan) {
  if (plan.intent) record.classified(*plan.intent, plan.confidence);
  record.decided_by(plan.rule);
  if (plan.log_line) {
    auto fields = record.fields();
    fields.route = target_name(plan.target);
    log::info(log::kServer, fields, "{}", *plan.log_line);
  }
  if (plan.tool_outputs) {
    state.stats->update([&](Stats& s) {
      add_to(s.tool_outputs_shortened, plan.tool_outputs->shortened);
      add_to(s.tool_output_bytes_saved, plan.tool_outputs->bytes_saved);
    });
    state.observers->metrics.count_tool_output_bytes_saved(plan.tool_outputs->bytes_saved);
  }
  if (plan.diverted) note_diversion(state, record, *plan.diverted);
  if (!plan.refusal) return std::nullopt;
  log::warn(log::kServer, "Local-only request refused: {}", *plan.refusal);
  state.stats->update([](Stats& s) { add_to(s.local_only_refusals, 1); });
  return refusal_answer(400, "LOCAL_ONLY", *plan.refusal, ErrorShape::OpenAi);
}

boost::asio::awaitable<http::Response> chat_door(const State& state, http::Request& http, RequestRecord& record) {
  auto content_type = http::find_header(http.head.headers, "content-type");
  if (!content_type || !is_json_media_type(*content_type))
    co_return plain(415, "Expected request with `Content-Type: application/json`");
  if (http.body_too_large) co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  auto parsed = wire::read_chat_request(http.body);
  if (!parsed) {
    // Text that is not valid JSON gives 400; a body refused for another reason gives 422.
    const unsigned status = parsed.error().kind == wire::ReadError::Kind::Syntax ? 400 : 422;
    co_return plain(status, wire::refusal_text(parsed.error()));
  }
  auto& request = *parsed;

  // Counted only from here on, so requests turned away above for their type, size or body do not
  // appear in this number.
  state.requests_processed->increment();
  const auto client_auth = client_authorization(http.head.headers);
  const bool bypass = bypass_requested(http.head.headers);
  const bool streaming = request.stream.value_or(false);
  record.asked_for(request.model);
  log::info(log::kServer, record.fields(), "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            request.model, request.messages.size(), streaming, bypass);

  // The tools pointer refers into the parsed request, which therefore has to stay in place while
  // prepare_plan is awaited.
  const PlanInput input{.model = request.model,
                        .messages = request.messages,
                        .streaming = streaming,
                        .bypass = bypass,
                        .tools = request.tools ? &*request.tools : nullptr,
                        .local = local_view(state)};
  auto plan = plan_route(state.config, input);
  co_await prepare_plan(state, plan, input, http.gone);
  // Comes after prepare_plan so that the plan recorded is the one forward_chat receives, and
  // before it so that a refused request is not sent.
  if (auto refused = note_plan(state, record, plan)) co_return std::move(*refused);

  const RequestContext ctx{state, http.gone, record};
  auto answer = co_await forward_chat(ctx, plan, request, client_auth, streaming);
  http::Response response =
      answer.result ? std::move(*answer.result) : error_answer(answer.result.error(), ErrorShape::OpenAi);
  // Names the target that answered, taken from the outcome and not from the plan. Error answers of
  // forward_chat carry it as well; the earlier returns do not.
  response.headers.emplace_back("x-varnhold-route", std::string(target_name(answer.outcome.answered)));
  co_return response;
}

}  // namespace varnhold::proxy
