/*
 * Answers a Responses API request either from the local model, translated both ways, or by sending
 * the received request on to the remote upstream. responses_door reads the body and has it
 * planned, then calls answer_locally or relay_remote. Each leg can hand over to the other:
 * relay_remote through a LocalFallback, answer_locally through the DoorLeg's remote_fallback.
 * Whichever leg starts counts the request, and the one that takes over is told not to. Local
 * tokens are counted by the translator objects, at once for a whole answer and at its end for a
 * stream.
 */
#include "proxy/responses_door.hpp"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "log/log.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/forward.hpp"
#include "proxy/plan_step.hpp"
#include "proxy/forward_door.hpp"
#include "proxy/usage.hpp"
#include "wire/responses_answer.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::string_view kEndpoint = "/v1/responses";

// "resp_" and 32 random hex digits.
std::string response_id() {
  // One generator per thread, so no lock is needed. Each number is padded to 16 digits: 0xff
  // becomes 00000000000000ff, which keeps the id's length fixed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("resp_{:016x}{:016x}", random(), random());
}

// `failed` is for streams, whose failure shows only as they end. A whole answer passes false,
// because answer_locally judges it by its status and would otherwise count the error twice.
void count_local_tokens(SharedStats& stats, std::uint64_t input, std::uint64_t output, bool failed) {
  stats.update([&](Stats& s) {
    auto& e = s.endpoint(kEndpoint);
    add_to(e.local_input_tokens, input);
    add_to(e.local_output_tokens, output);
    if (failed) add_to(e.errors, 1);
  });
}

// One streamed local answer as Responses events; counts its tokens when it ends.
class EventStream final : public StreamTranslator {
 public:
  EventStream(wire::ResponseFrame frame, std::shared_ptr<SharedStats> stats)
      : writer_(std::move(frame)), stats_(std::move(stats)) {}

  std::string feed(std::string_view chunk) override { return writer_.feed(chunk); }
  std::string more() override { return writer_.more(); }
  // The counts are read after the writer has finished, so they include what its ending settles.
  // Each call adds them again: a stream must be ended once, by this or by fail.
  std::string finish() override {
    std::string out = writer_.finish();
    count_local_tokens(*stats_, writer_.input_tokens(), writer_.output_tokens(), writer_.failed());
    return out;
  }
  // The tokens seen before the break still count, and the error counts whatever the writer itself
  // reports.
  std::string fail(std::string_view message) override {
    std::string out = writer_.fail(message);
    count_local_tokens(*stats_, writer_.input_tokens(), writer_.output_tokens(), true);
    return out;
  }

 private:
  wire::ResponseEventWriter writer_;
  std::shared_ptr<SharedStats> stats_;
};

class ResponsesTranslator final : public AnswerTranslator {
 public:
  ResponsesTranslator(wire::ResponseFrame frame, std::shared_ptr<SharedStats> stats)
      : frame_(std::move(frame)), stats_(std::move(stats)) {}

  std::expected<std::string, std::string> whole(std::string_view chat_answer) override {
    // An answer without readable usage counts as zero tokens instead of failing the request.
    const Usage usage = usage_from_body(chat_answer).value_or(Usage{});
    count_local_tokens(*stats_, usage.prompt, usage.completion, false);
    return wire::response_from_chat(frame_, chat_answer);
  }
  // The frame is copied, not moved, so the translator keeps its own for a later call.
  std::unique_ptr<StreamTranslator> stream() override { return std::make_unique<EventStream>(frame_, stats_); }

 private:
  wire::ResponseFrame frame_;
  std::shared_ptr<SharedStats> stats_;
};

// Routes::through adds the reason header only to a response that carries this one.
http::Response with_route(http::Response response, Target target) {
  response.headers.emplace_back("x-varnhold-route", std::string(target_name(target)));
  return response;
}

// The request as received, to the remote upstream (`target` names the decision's reason). With
// `local`, a chain that reaches the local model is answered by it.
boost::asio::awaitable<http::Response> relay_remote(const State& state, http::Request& http, RequestRecord& record,
                                                    Target target = Target::Remote, LocalFallback* local = nullptr) {
  auto response = co_await relay_unchanged(
      state, http, record, RelayOptions{.count_request = true, .remote_only = true, .local = local});
  // This response came from answer_locally, which has already named its route; going on would add
  // a second route header.
  if (local && local->answered) co_return response;
  co_return with_route(std::move(response), target);
}

// Answers `request` from the local model as `plan` says, translated into a Response object or
// Responses events; counted as a local request of this door (and as a request, unless the relay
// of its remote leg counted it already).
boost::asio::awaitable<http::Response> answer_locally(const State& state, http::Request& http, RequestRecord& record,
                                                      wire::ResponsesRequest& request, RoutePlan& plan,
                                                      bool count_request) {
  // When a remote chain ends at the local model, `count_request` is false and only local_requests
  // grows here: the request shows as 1 request and 1 local request, not as 2 requests.
  state.stats->update([&](Stats& s) {
    auto& e = s.endpoint(kEndpoint);
    if (count_request) add_to(e.requests, 1);
    add_to(e.local_requests, 1);
  });
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // This moves the echo and the tools out of `request`, so answer_locally can run only once per
  // request; afterwards only parts left in place, such as `chat` and `stream`, may be used.
  wire::ResponseFrame frame{response_id(), std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                            state.config.llm.model, std::move(request.echo), std::move(request.custom_tools),
                            std::move(request.tool_namespaces)};
  DoorLeg door;
  door.translator = std::make_shared<ResponsesTranslator>(std::move(frame), state.stats);
  // Relays `http` as received, not the chat form made from it. The captures are references, valid
  // because forward_chat is awaited while this frame and `door` are alive.
  door.remote_fallback = [&]() -> boost::asio::awaitable<Answer> {
    auto response =
        co_await relay_unchanged(state, http, record, RelayOptions{.count_request = false, .remote_only = true});
    co_return Answer{std::move(response), Outcome{Target::Remote, true}};
  };

  const RequestContext ctx{state, http.gone, record};
  auto answer = co_await forward_chat(ctx, plan, request.chat, client_authorization(http.head.headers),
                                      request.stream, door);
  // A fallback's relay counts its own failures; a client that left is no failure.
  const bool failed = !http.gone->gone() && !answer.outcome.fell_back &&
                      (!answer.result || answer.result->status >= 400);
  if (failed) state.stats->update([](Stats& s) { add_to(s.endpoint(kEndpoint).errors, 1); });
  http::Response response =
      answer.result ? std::move(*answer.result) : error_answer(answer.result.error(), ErrorShape::OpenAi);
  // Names the target that answered, which after a fallback differs from the one planned.
  co_return with_route(std::move(response), answer.outcome.answered);
}

}  // namespace

boost::asio::awaitable<http::Response> responses_door(const State& state, http::Request& http, RequestRecord& record) {
  const auto& config = state.config;
  const auto content_type = http::find_header(http.head.headers, "content-type");
  if (http.head.method != "POST" || http.body_too_large || !content_type || !is_json_media_type(*content_type))
    co_return co_await forward_door(state, http, record);

  auto parsed = wire::read_responses_request(http.body);
  // A body that can't be read here is not refused: the upstream gets it as it came and decides the
  // answer. The record then has no asked model and no rule.
  if (!parsed) co_return co_await relay_remote(state, http, record);
  auto& request = *parsed;
  record.asked_for(request.model);
  log::info(log::kServer, record.fields(), "Responses request: model={}, items={}, stream={}", request.model,
            request.items, request.stream);
  // Settled before the planner runs, so no rule is recorded and the answer carries a route without
  // a reason.
  if (request.not_local) {
    log::info(log::kServer, record.fields(), "Responses request goes remote unchanged: {}", *request.not_local);
    co_return co_await relay_remote(state, http, record);
  }

  const bool bypass = bypass_requested(http.head.headers);
  const PlanInput input{.model = request.model,
                        .messages = request.chat.messages,
                        .streaming = request.stream,
                        .bypass = bypass,
                        .extra_system_bytes = request.tools_bytes,
                        .local = local_view(state)};
  auto plan = plan_route(config, input);
  // Takes the plan by reference and may still change it, so it must come before note_plan records
  // the decision and before the target is read.
  co_await prepare_plan(state, plan, input, http.gone);
  if (auto refused = note_plan(state, record, plan)) co_return std::move(*refused);
  if (plan.target == Target::Local) co_return co_await answer_locally(state, http, record, request, plan, true);
  // A target that is neither Local nor Remote also goes to the remote upstream, but under its own
  // name in the route header and without a local fallback.
  if (plan.target != Target::Remote) co_return co_await relay_remote(state, http, record, plan.target);

  // A remote chain that reaches the local model is answered as a local decision would be.
  LocalFallback local =
      local_fallback(config, input, [&](RoutePlan& local_plan) -> boost::asio::awaitable<http::Response> {
        co_return co_await answer_locally(state, http, record, request, local_plan, false);
      });
  co_return co_await relay_remote(state, http, record, plan.target, &local);
}

}  // namespace varnhold::proxy
