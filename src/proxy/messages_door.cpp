/*
 * Serves Anthropic Messages requests, either passing them on unchanged to an Anthropic upstream or
 * running their chat translation on the local model. messages_door checks the body, settles token
 * counts and remote-only requests, then lets the plan choose a side. Either side can end in the
 * other: answer_locally hands forward_chat a remote fallback, and a remote chain can call
 * answer_locally through a LocalFallback. The count_request flag travels along so that a request
 * crossing over is counted once.
 */
#include "proxy/messages_door.hpp"

#include <fmt/format.h>

#include <random>

#include "log/log.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/forward.hpp"
#include "proxy/plan_step.hpp"
#include "proxy/forward_door.hpp"
#include "proxy/ping_body.hpp"
#include "proxy/usage.hpp"
#include "wire/anthropic.hpp"

namespace varnhold::proxy {
namespace {

namespace anthropic = wire::anthropic;

// A local stream that stays silent this long gets a ping event.
constexpr std::chrono::seconds kPingInterval{10};

// Without a '?' find gives npos and the whole target is returned; "/a?b=1" gives "/a". The result
// points into `target`.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The random part of a "msg_" id, 24 hex digits.
std::string new_id_base() {
  // One generator per thread, so ids are drawn without a lock. The first draw gives 16 digits, the
  // low half of the second gives 8.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}{:08x}", generator(), static_cast<std::uint32_t>(generator()));
}

http::Response invalid_request(unsigned status, std::string_view message) {
  return refusal_answer(status, "invalid_request_error", message, ErrorShape::Anthropic);
}

// Local answers of this door count under its endpoint entry.
void count_local_tokens(SharedStats& stats, std::uint64_t input, std::uint64_t output) {
  stats.update([&](Stats& s) {
    auto& e = s.endpoint(kMessagesPath);
    add_to(e.local_input_tokens, input);
    add_to(e.local_output_tokens, output);
  });
}

// One request answered here or by the local model, under this door's endpoint entry (counted as a
// request unless the relay of its remote leg counted it already).
void count_local_request(SharedStats& stats, unsigned status, bool count_request = true) {
  stats.update([&](Stats& s) {
    auto& e = s.endpoint(kMessagesPath);
    if (count_request) add_to(e.requests, 1);
    // Added even when the relay has counted the request, so a remote request that ends at the
    // local model shows as one request and one local request.
    add_to(e.local_requests, 1);
    if (status >= 400) add_to(e.errors, 1);
  });
}

// Turns the local model's chat stream into Messages events and adds its tokens to the statistics
// when the message is finished. It shares ownership of the statistics because the stream is read
// after the door has returned.
class MessagesStream final : public StreamTranslator {
 public:
  MessagesStream(std::shared_ptr<SharedStats> stats, std::string model)
      : stats_(std::move(stats)), writer_(new_id_base(), std::move(model)) {}
  std::string feed(std::string_view chunk) override { return counted(writer_.feed(chunk)); }
  std::string finish() override { return counted(writer_.finish()); }
  // Goes round counted(), so the error event itself adds no tokens.
  std::string fail(std::string_view message) override { return writer_.error(message); }

 private:
  std::string counted(std::string events) {
    // The writer has taken the chunk by now, as the argument is evaluated before the call. If
    // feed() finishes the message and finish() follows, both get here with finished() true;
    // counted_ keeps 120 input tokens from being added as 240.
    if (writer_.finished() && !counted_) {
      counted_ = true;
      count_local_tokens(*stats_, writer_.input_tokens(), writer_.output_tokens());
    }
    return events;
  }
  std::shared_ptr<SharedStats> stats_;
  anthropic::EventWriter writer_;
  bool counted_ = false;
};

// Makes the Messages form of a local answer, whole or streamed. Both carry the model name the
// client asked for and a fresh id for each answer.
class MessagesTranslator final : public AnswerTranslator {
 public:
  MessagesTranslator(std::shared_ptr<SharedStats> stats, std::string model, log::RequestFields fields)
      : stats_(std::move(stats)), model_(std::move(model)), fields_(std::move(fields)) {}

  std::expected<std::string, std::string> whole(std::string_view chat_answer) override {
    auto message = anthropic::message_from_chat(chat_answer, new_id_base(), model_);
    if (!message) return std::unexpected(std::move(message.error()));
    for (const auto& warning : message->warnings) log::warn(log::kServer, fields_, "Messages answer: {}", warning);
    // Reached only after a successful translation; an answer without usage adds no tokens.
    if (auto usage = usage_from_body(chat_answer)) count_local_tokens(*stats_, usage->prompt, usage->completion);
    return std::move(message->body);
  }
  std::unique_ptr<StreamTranslator> stream() override { return std::make_unique<MessagesStream>(stats_, model_); }

 private:
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  log::RequestFields fields_;
};

// The request as received, to the Anthropic upstream of its model. With `local`, a chain that
// reaches the local model is answered by it.
boost::asio::awaitable<http::Response> forward_remote(const State& state, http::Request& request,
                                                      RequestRecord& record, const std::string& model,
                                                      LocalFallback* local = nullptr) {
  auto response = co_await forward_to(state, request, record, anthropic_destination(state.config, model), model,
                                      ErrorShape::Anthropic, true, local);
  // answer_locally has already set the route header; going on would add a second one saying
  // "remote".
  if (local && local->answered) co_return response;
  response.headers.emplace_back("x-varnhold-route", "remote");
  co_return response;
}

// Answers `request` from the local model as `plan` says, translated into a Message or Messages
// events. `count_request` false: the relay of its remote leg counted the request already.
boost::asio::awaitable<http::Response> answer_locally(const State& state, http::Request& http, RequestRecord& record,
                                                      anthropic::MessagesRequest& request, RoutePlan& plan,
                                                      bool count_request) {
  DoorLeg door;
  door.shape = ErrorShape::Anthropic;
  door.translator = std::make_shared<MessagesTranslator>(state.stats, request.model, record.fields());
  // Passes no LocalFallback, so this remote leg cannot come back to the local model and go round
  // in a circle. The references it captures hold because forward_chat is awaited in this frame.
  door.remote_fallback = [&]() -> boost::asio::awaitable<Answer> {
    auto response = co_await forward_remote(state, http, record, request.model);
    co_return Answer{std::move(response), Outcome{Target::Remote, true}};
  };
  const RequestContext ctx{state, http.gone, record};
  auto answer = co_await forward_chat(ctx, plan, request.chat, std::nullopt, request.stream, door);
  http::Response response =
      answer.result ? std::move(*answer.result) : error_answer(answer.result.error(), ErrorShape::Anthropic);
  // forward_remote has also set the route header, so neither the local count nor the header below
  // may be added.
  if (answer.outcome.fell_back) co_return response;  // the remote leg's answer, counted as it relays
  count_local_request(*state.stats, response.status, count_request);
  // Error answers and whole bodies get no pings, which are events and make sense only within an
  // event stream.
  if (response.stream && response.status == 200)
    response.stream = with_pings(std::move(response.stream), anthropic::EventWriter::ping(), kPingInterval);
  response.headers.emplace_back("x-varnhold-route", std::string(target_name(answer.outcome.answered)));
  co_return response;
}

}  // namespace

boost::asio::awaitable<http::Response> messages_door(const State& state, http::Request& http, RequestRecord& record) {
  const auto& config = state.config;
  const bool count_tokens = path_of(http.head.target) == kCountTokensPath;
  if (http.body_too_large)
    co_return refusal_answer(413, "request_too_large", "Request body is larger than 16 MiB", ErrorShape::Anthropic);
  auto content_type = http::find_header(http.head.headers, "content-type");
  if (!content_type || !is_json_media_type(*content_type))
    co_return invalid_request(400, "Expected request with `Content-Type: application/json`");
  auto parsed = anthropic::read_messages_request(http.body);
  if (!parsed) co_return invalid_request(400, parsed.error());
  auto& request = *parsed;

  // Requests refused above leave no trace in this counter, the record's model or the log line
  // below.
  state.requests_processed->increment();
  record.asked_for(request.model);
  log::info(log::kServer, record.fields(), "Messages request: model={}, messages={}, stream={}", request.model,
            request.messages, request.stream);

  if (count_tokens) {
    // Only the exact name of the local model is counted here, from the parsed request without
    // calling the model; the upstream counts for any other name.
    if (request.model != config.llm.model) co_return co_await forward_remote(state, http, record, request.model);
    record.sent_to(Target::Local, request.model, metrics::kLocalUpstream);
    count_local_request(*state.stats, 200);
    auto response = json_response(200, anthropic::count_tokens_answer(request));
    response.headers.emplace_back("x-varnhold-route", "local");
    co_return response;
  }
  // Decided before planning, so such a request gets no LocalFallback and its chain leaves the
  // local model out. The optional holds the reason that is logged.
  if (request.remote_only) {
    log::info(log::kServer, record.fields(), "Messages request stays remote: {}", *request.remote_only);
    co_return co_await forward_remote(state, http, record, request.model);
  }

  const bool bypass = bypass_requested(http.head.headers);
  // A context overflow goes once to the model's Anthropic upstream (a local-only intent never
  // goes remote).
  const PlanInput input{.model = request.model,
                        .messages = request.chat.messages,
                        .streaming = request.stream,
                        .bypass = bypass,
                        .extra_system_bytes = request.tool_bytes,
                        .local = local_view(state)};
  auto plan = plan_route(config, input);
  co_await prepare_plan(state, plan, input, http.gone);
  // True means the plan refuses the request, and its refusal text is then read. This comes before
  // the target is looked at, so a refused request is sent to neither side.
  if (note_plan(state, record, plan))
    co_return refusal_answer(400, "LOCAL_ONLY", *plan.refusal, ErrorShape::Anthropic);
  if (plan.target == Target::Local) co_return co_await answer_locally(state, http, record, request, plan, true);
  // A target that is neither Local nor Remote goes out without a LocalFallback, so the local model
  // is not tried again after the plan has ruled it out.
  if (plan.target != Target::Remote) co_return co_await forward_remote(state, http, record, request.model);

  // A remote chain that reaches the local model is answered as a local decision would be.
  LocalFallback local =
      local_fallback(config, input, [&](RoutePlan& local_plan) -> boost::asio::awaitable<http::Response> {
        // Passes false because the relay has counted the request by the time its chain gets here.
        // The plan is the fallback's own, not the remote one made above.
        co_return co_await answer_locally(state, http, record, request, local_plan, false);
      });
  co_return co_await forward_remote(state, http, record, request.model, &local);
}

}  // namespace varnhold::proxy
