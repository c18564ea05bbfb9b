#include "proxy/forward.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "proxy/budget.hpp"
#include "proxy/cache_step.hpp"
#include "proxy/fallback_chain.hpp"
#include "proxy/leased_transfer.hpp"
#include "proxy/probe.hpp"
#include "base/url.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/usage.hpp"
#include "wire/json_io.hpp"

namespace varnhold::proxy {
namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

Answer answered(Target target, Result result, bool fell_back = false) {
  return Answer{std::move(result), Outcome{target, fell_back}};
}

Answer gone(Target target) { return answered(target, std::unexpected(client_gone_error())); }

// One chat request on its way: what every leg of it works with.
struct ChatCall {
  const RequestContext& ctx;
  const RoutePlan& plan;
  wire::ChatCompletionRequest& request;
  // The received messages when the plan cut them; otherwise the request keeps them.
  std::optional<std::vector<wire::ChatMessage>>& received;
  const std::optional<std::string>& client_auth;
  std::string client_model;
  bool streaming = false;
  bool withhold_usage_chunk = false;  // the client did not ask for usage
  const DoorLeg& door;

  // Every received message, taken out of the call.
  std::vector<wire::ChatMessage> take_received() {
    return received ? std::move(*received) : std::move(request.messages);
  }
};

// One leg of a plan: where the request goes and what its lines and counters are named after.
// A local leg holds its request; a remote one is sent along its chain, built per target.
struct Leg {
  Target target;
  std::string model;  // as log lines and statistics name it
  std::optional<upstream::Request> request;  // local
  std::vector<ChainTarget> chain;            // remote and bypass
  std::string url;                           // of the target that answered (remote)
  // When the chain ends with the local model: the messages its budget keeps.
  std::vector<wire::ChatMessage> local_kept;
  // Local: the request's place among those in flight to the local model, and whether a failure
  // before the answer begins sends the request remote instead (a classifier's decision).
  std::optional<health::LocalHealth::Lease> lease;
  bool divertible = false;
};

// DEBUG: what the decision was made from, and where the request goes (without user information).
void log_decision_inputs(const ChatCall& call, const wire::ChatCompletionRequest& request, std::string_view url) {
  if (!log::enabled(log::Level::Debug)) return;
  const auto& config = call.ctx.state.config;
  const RoutePlan& plan = call.plan;
  log::debug(log::kServer, call.ctx.record.fields(),
             "Decision inputs: target={} intent={} confidence={:.2f} threshold={:.2f} max_context={} "
             "local_budget={} messages={} body_bytes=~{} url={}",
             target_name(plan.target), plan.intent.value_or("-"), plan.confidence,
             config.routing.confidence_threshold, config.llm.max_context,
             local_budget(config.llm.max_context), request.messages.size(),
             approximate_body_size(request.messages), base::redact_url(url));
}

Leg local_leg(const ChatCall& call, std::string model, const wire::ChatCompletionRequest& request) {
  const auto& config = call.ctx.state.config;
  call.ctx.record.sent_to(Target::Local, config.llm.model, metrics::kLocalUpstream);
  log_decision_inputs(call, request, config.llm.endpoint);
  return Leg{Target::Local, std::move(model),
             local_request(config.llm.endpoint, wire::write_chat_request(request, {.local = true})), {}, {}, {}};
}

// A remote leg for the client's model, with its chain; `local_allowed` lets the chain end
// with the local model when the conversation fits its budget.
Leg remote_leg(const ChatCall& call, Target target, std::string model, bool local_allowed) {
  const auto& config = call.ctx.state.config;
  const std::string& asked = call.request.model;
  call.ctx.record.sent_to(target, asked, remote_upstream_name(config, asked));
  Leg leg{target, std::move(model), std::nullopt, {}, {}, {}};
  const auto* entry = entry_serving(config, asked);
  leg.chain = build_chain(config, entry, asked, local_allowed);
  if (local_allowed && std::any_of(leg.chain.begin(), leg.chain.end(), [](const ChainTarget& t) { return t.local; })) {
    const wire::ChatCompletionRequest& request = call.request;
    const PlanInput input{.model = asked,
                          .messages = request.messages,
                          .streaming = call.streaming,
                          .tools = request.tools ? &*request.tools : nullptr};
    Cut cut = local_cut(config, input);
    leg.local_kept = std::move(cut.kept);
    if (!cut.fits) leg.chain = build_chain(config, entry, asked, false);
  }
  leg.url = leg.chain.front().selection.url;
  log_decision_inputs(call, call.request, leg.url);
  return leg;
}

// Sends a local leg once, a remote one along its chain (each target asked for its model,
// authorised as target_authorization says).
boost::asio::awaitable<ChainResult> send_leg(ChatCall& call, Leg& leg) {
  if (!leg.request) {
    auto& request = call.request;
    const auto& client_auth = call.client_auth;
    auto result = co_await run_chain(call.ctx, leg.chain, [&](const ChainTarget& t) {
      request.model = t.model;
      return remote_request(t.selection, target_authorization(t, client_auth), wire::write_chat_request(request));
    });
    const ChainTarget& reached = leg.chain[result.target];
    if (!reached.local) {
      leg.url = reached.selection.url;
      if (!call.streaming) leg.model = reached.model;
    }
    co_return result;
  }
  ChainResult result;
  result.sent = co_await send_request(call.ctx, *leg.request);
  // The transfer holds the local model's place until it ends (a relayed stream, its last byte).
  if (*result.sent && leg.lease)
    *result.sent = std::make_unique<LeasedTransfer>(std::move(**result.sent), std::move(*leg.lease));
  co_return result;
}

// Why a local attempt counts against the local model's health: it could not be reached, timed out
// before answering, or said it cannot serve now (502, 503, 504). Nothing for an answer.
std::optional<std::string> local_failure(const ChainResult& result) {
  const auto& sent = *result.sent;
  if (!sent) {
    if (sent.error().cancelled) return std::nullopt;
    return upstream::error_chain(sent.error());
  }
  const unsigned status = (*sent)->status();
  if (status == 502 || status == 503 || status == 504) return upstream::status_line(status);
  return std::nullopt;
}

boost::asio::awaitable<Answer> forward_whole(ChatCall& call, Leg& leg,
                                             std::unique_ptr<upstream::Transfer> answer = nullptr);
boost::asio::awaitable<Answer> forward_stream(ChatCall& call, Leg& leg);
boost::asio::awaitable<Answer> context_overflow_fallback(ChatCall& call,
                                                         std::unique_ptr<upstream::Transfer> local_answer);
boost::asio::awaitable<Answer> send_remote_instead(ChatCall& call, bool overflow);
boost::asio::awaitable<Answer> divert(ChatCall& call, health::Diversion reason, std::string_view why);
// After a local attempt: its health report, and, when it failed before its answer began and the
// classifier chose it, the request sent remote instead (nothing when it is to be answered as it is).
boost::asio::awaitable<std::optional<Answer>> after_local_attempt(ChatCall& call, Leg& leg, ChainResult& result);
http::Response streaming_answer(const RequestContext& ctx, std::unique_ptr<upstream::Transfer> transfer,
                                std::string tap_model, bool local, bool withhold_usage_chunk,
                                std::unique_ptr<StreamTranslator> translator = nullptr);

// The chain of a remote leg reached the local model: it answers the kept messages.
boost::asio::awaitable<Answer> answer_from_local(ChatCall& call, Leg& remote) {
  const auto& config = call.ctx.state.config;
  wire::ChatCompletionRequest& request = call.request;
  request.model = config.llm.model;
  request.messages = std::move(remote.local_kept);
  Leg leg = local_leg(call, call.streaming ? call.client_model : config.llm.model, request);
  // (g++ 12 mishandles co_await in the arms of a conditional expression.)
  std::optional<Answer> answer;
  if (call.streaming)
    answer = co_await forward_stream(call, leg);
  else
    answer = co_await forward_whole(call, leg);
  answer->outcome.fell_back = true;
  co_return std::move(*answer);
}

// ---- whole answers --------------------------------------------------------------------

// Sends the leg and answers with the target's status and whole body. `answer` is one already
// received on the leg's behalf (by the context-overflow fallback): nothing more is sent then.
boost::asio::awaitable<Answer> forward_whole(ChatCall& call, Leg& leg, std::unique_ptr<upstream::Transfer> answer) {
  const RequestContext& ctx = call.ctx;
  const auto start = std::chrono::steady_clock::now();
  const bool local = leg.target == Target::Local;
  bool fell_back = answer != nullptr;

  if (!answer) {
    const std::uint64_t body_bytes = approximate_body_size(call.request.messages);
    auto result = co_await send_leg(call, leg);
    if (ctx.gone->gone()) co_return gone(leg.target);
    if (result.local) co_return co_await answer_from_local(call, leg);
    if (local) {
      if (auto diverted = co_await after_local_attempt(call, leg, result)) co_return std::move(*diverted);
    }
    auto& sent = *result.sent;
    fell_back = result.target > 0;
    if (!sent) {
      const auto& e = sent.error();
      ctx.record.upstream_failed(e);
      const auto fields = ctx.record.fields(502);
      if (local) {
        log::error(log::kServer, fields, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                   leg.model, base::elapsed_seconds(start), e.connect, e.timeout, upstream::error_chain(e));
        co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call local LLM: " + e.message)));
      }
      log::error(log::kServer, fields,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 leg.model, base::elapsed_seconds(start), body_bytes, e.connect, e.timeout, upstream::error_chain(e));
      co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call upstream: " + e.message)),
                         fell_back);
    }
    ctx.record.upstream_answered((*sent)->status());
    if ((*sent)->status() == 400 && local && call.plan.overflow_fallback)
      co_return co_await context_overflow_fallback(call, std::move(*sent));
    answer = std::move(*sent);
  }
  auto& transfer = *answer;
  const unsigned status = transfer.status();
  if (auto* cache = ctx.record.cache()) cache->server_headers(transfer.headers());
  std::optional<std::string> echo_id;
  if (leg.target == Target::Remote) {
    if (auto id = http::find_header(transfer.headers(), "x-request-id")) echo_id = std::string(*id);
  }

  const auto& server = ctx.state.config.server;
  auto body = co_await read_body(ctx, transfer, buffered_answer_limit(server));
  if (ctx.gone->gone()) co_return gone(leg.target);
  if (!body) {
    const auto& e = body.error();
    ctx.record.upstream_failed(e);
    const std::string what = e.too_large
                                 ? fmt::format("answer larger than server.max_buffered_answer_mb ({} MiB)",
                                               server.max_buffered_answer_mb)
                                 : e.message;
    log::error(log::kServer, ctx.record.fields(502),
               "{} read failed (model={} elapsed={:.1f}s status={} timeout={}): {}",
               local ? "Local LLM" : "Non-stream", leg.model, base::elapsed_seconds(start),
               upstream::status_line(status), e.timeout, e.too_large ? what : upstream::error_chain(e));
    co_return answered(leg.target,
                       std::unexpected(Error::upstream(std::string(local ? "Failed to read local LLM response: "
                                                                         : "Failed to read upstream response: ") +
                                                       what)),
                       fell_back);
  }

  const auto usage = usage_from_body(*body);
  if (usage) ctx.record.add_tokens(usage->prompt, usage->completion, usage->cached);
  switch (leg.target) {
    case Target::Local:
      if (usage) ctx.state.stats->update([&](Stats& s) { s.record_llm(leg.model, usage->prompt, usage->completion); });
      if (log::enabled(log::Level::Info))
        log::info(log::kServer, ctx.record.fields(status), "Local LLM complete (model={} elapsed={:.1f}s)",
                  leg.model, base::elapsed_seconds(start));
      break;
    case Target::Remote:
      if (usage)
        ctx.state.stats->update([&](Stats& s) { s.record_remote(leg.model, usage->prompt, usage->completion); });
      if (log::enabled(log::Level::Info))  // (the arguments are not made below the level)
        log::info(log::kServer, ctx.record.fields(status),
                  "Non-stream complete (model={} elapsed={:.1f}s status={})", leg.model,
                  base::elapsed_seconds(start), upstream::status_line(status));
      break;
    case Target::Bypass: {
      const Usage counted = usage.value_or(Usage{});
      ctx.state.stats->update([&](Stats& s) {
        s.record_bypass(leg.model);
        s.add_bypass_tokens(leg.model, counted.prompt, counted.completion);
      });
      break;
    }
  }

  if (local && call.door.translator && is_success(status)) {
    auto translated = call.door.translator->whole(*body);
    if (!translated) {
      log::error(log::kServer, ctx.record.fields(502), "Local LLM answer not translatable (model={}): {}", leg.model,
                 translated.error());
      co_return answered(leg.target,
                         std::unexpected(Error::upstream("Failed to read local LLM response: " + translated.error())),
                         fell_back);
    }
    *body = std::move(*translated);
  }

  auto response = json_response(status, std::move(*body));
  if (echo_id) response.headers.emplace_back("x-varnhold-request-id", std::move(*echo_id));
  copy_rate_limit_headers(transfer.headers(), response.headers);
  co_return answered(leg.target, std::move(response), fell_back);
}

// ---- streams ----------------------------------------------------------------------------

// The upstream's status with the event-stream headers; the body is relayed through the tap.
// A failure status keeps the type of the body the upstream sent with it.
http::Response streaming_answer(const RequestContext& ctx, std::unique_ptr<upstream::Transfer> transfer,
                                std::string tap_model, bool local, bool withhold_usage_chunk,
                                std::unique_ptr<StreamTranslator> translator) {
  if (auto* cache = ctx.record.cache()) cache->server_headers(transfer->headers());
  http::Response response;
  response.status = transfer->status();
  const bool success = is_success(response.status);
  response.headers.emplace_back("content-type",
                                success ? std::string("text/event-stream") : content_type_or_json(transfer->headers()));
  response.headers.emplace_back("cache-control", "no-cache");
  response.headers.emplace_back("x-accel-buffering", "no");
  copy_rate_limit_headers(transfer->headers(), response.headers);
  if (!success) translator.reset();  // a failure's body is the upstream's own
  response.stream = SseTapStream::create(std::move(transfer), ctx.state.stats, std::move(tap_model), local, ctx.gone,
                                         withhold_usage_chunk && success, std::move(ctx.record), std::move(translator));
  return response;
}

// A local 400: the answer that passes it on, or, when it reports a context overflow, none: the
// request falls back to the remote upstream of the client's `model`, as noted here.
boost::asio::awaitable<std::optional<Answer>> pass_on_rejection(const RequestContext& ctx, const std::string& model,
                                                                upstream::Transfer& local_answer) {
  const std::string rejection = co_await read_body_or_empty(ctx, local_answer);
  if (ctx.gone->gone()) co_return gone(Target::Local);
  const std::string rejection_text = base::utf8_lossy(rejection);
  log::error(log::kServer, ctx.record.fields(400), "Local LLM 400 (model={}): {}", model, rejection_text);
  if (rejection_text.find("exceed") == std::string::npos && rejection_text.find("context") == std::string::npos) {
    auto response = json_response(400, rejection);
    response.headers.front().second = content_type_or_json(local_answer.headers());
    copy_rate_limit_headers(local_answer.headers(), response.headers);
    co_return answered(Target::Local, std::move(response));
  }
  ctx.record.fell_back();
  log::error(log::kServer, ctx.record.fields(), "Context overflow — falling back to remote for model={}", model);
  co_return std::nullopt;
}

// A local 400: pass it on, or, when it reports a context overflow, send the complete request
// to the remote upstream selected for the client's model (along its chain, without the local
// model), through the door's own remote leg when it has one.
boost::asio::awaitable<Answer> context_overflow_fallback(ChatCall& call, std::unique_ptr<upstream::Transfer> local_answer) {
  const RequestContext& ctx = call.ctx;
  const std::string& model = call.client_model;
  if (auto passed_on = co_await pass_on_rejection(ctx, model, *local_answer)) {
    // An answer of the local model like any other (a stream was counted when it started).
    if (!call.streaming && !ctx.gone->gone())
      ctx.state.stats->update([&](Stats& s) { s.record_llm(ctx.state.config.llm.model, 0, 0); });
    co_return std::move(*passed_on);
  }
  local_answer.reset();
  co_return co_await send_remote_instead(call, true);
}

boost::asio::awaitable<Answer> divert(ChatCall& call, health::Diversion reason, std::string_view why) {
  const RequestContext& ctx = call.ctx;
  note_diversion(ctx.state, ctx.record, reason);
  ctx.record.fell_back();
  log::warn(log::kServer, ctx.record.fields(), "Local model unavailable — sent remote (reason={}, model={})",
            why, call.client_model);
  co_return co_await send_remote_instead(call, false);
}

boost::asio::awaitable<std::optional<Answer>> after_local_attempt(ChatCall& call, Leg& leg, ChainResult& result) {
  auto& health = *call.ctx.state.local_health;
  const auto failure = local_failure(result);
  if (!failure) {
    if (*result.sent) health.report_success();
    co_return std::nullopt;
  }
  health.report_failure(*failure);
  if (!leg.divertible) co_return std::nullopt;
  if (*result.sent) (*result.sent)->reset();  // a 5xx answer's transfer goes before the remote one starts
  co_return co_await divert(call, health::Diversion::Failed, *failure);
}

// The request as received, sent to the remote upstream of the client's model (along its chain,
// without the local model), through the door's own remote leg when it has one: after a local
// context overflow (`overflow`), or in place of a local model that cannot take it.
boost::asio::awaitable<Answer> send_remote_instead(ChatCall& call, bool overflow) {
  const RequestContext& ctx = call.ctx;
  const std::string& model = call.client_model;
  if (call.door.remote_fallback) {
    if (overflow) {
      ctx.state.stats->update([&](Stats& s) {
        s.record_fallback(metrics::kLocalUpstream, remote_upstream_name(ctx.state.config, model));
      });
    }
    co_return co_await call.door.remote_fallback();
  }

  wire::ChatCompletionRequest& fallback = call.request;
  fallback.model = model;
  fallback.messages = call.take_received();
  Leg leg = remote_leg(call, Target::Remote, model, false);
  if (overflow)
    ctx.state.stats->update([&](Stats& s) { s.record_fallback(metrics::kLocalUpstream, leg.chain.front().name); });
  const auto& first = leg.chain.front();
  log::log(overflow ? log::Level::Error : log::Level::Info, log::kServer, ctx.record.fields(),
           "Fallback request: url={} model={} auth_source={}",
           base::redact_url(first.selection.url + "/chat/completions"), fallback.model,
           target_authorization(first, call.client_auth).source);

  auto result = co_await send_leg(call, leg);
  if (ctx.gone->gone()) co_return gone(Target::Remote);
  auto& sent = *result.sent;
  if (!sent) {
    ctx.record.upstream_failed(sent.error());
    co_return answered(Target::Remote,
                       std::unexpected(Error::upstream("Fallback to remote failed: " + sent.error().message)), true);
  }
  const unsigned status = (*sent)->status();
  ctx.record.upstream_answered(status);
  if (is_success(status)) {
    log::error(log::kServer, ctx.record.fields(status), "Fallback to remote succeeded: status={}",
               upstream::status_line(status));
    if (!call.streaming) co_return co_await forward_whole(call, leg, std::move(*sent));
    co_return answered(Target::Remote,
                       streaming_answer(ctx, std::move(*sent), model, false, call.withhold_usage_chunk), true);
  }
  std::string body = co_await read_body_or_empty(ctx, **sent);
  if (ctx.gone->gone()) co_return gone(Target::Remote);
  log::error(log::kServer, ctx.record.fields(status), "Fallback to remote failed: status={} body={}",
             upstream::status_line(status), base::utf8_lossy(body));
  auto response = json_response(status, std::move(body));
  response.headers.front().second = content_type_or_json((*sent)->headers());
  copy_rate_limit_headers((*sent)->headers(), response.headers);
  co_return answered(Target::Remote, std::move(response), true);
}

boost::asio::awaitable<Answer> forward_stream(ChatCall& call, Leg& leg) {
  const RequestContext& ctx = call.ctx;
  const auto& config = ctx.state.config;
  const bool local = leg.target == Target::Local;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t body_bytes = approximate_body_size(call.request.messages);

  auto result = co_await send_leg(call, leg);
  if (ctx.gone->gone()) co_return gone(leg.target);
  if (result.local) co_return co_await answer_from_local(call, leg);
  if (local) {
    if (auto diverted = co_await after_local_attempt(call, leg, result)) co_return std::move(*diverted);
  }
  auto& sent = *result.sent;
  const bool fell_back = result.target > 0;
  if (!sent) {
    const auto& e = sent.error();
    ctx.record.upstream_failed(e);
    const auto fields = ctx.record.fields(502);
    if (local) {
      log::error(log::kServer, fields, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 leg.model, base::elapsed_seconds(start), e.connect, e.timeout, upstream::error_chain(e));
    } else {
      log::error(log::kServer, fields,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 leg.model, base::elapsed_seconds(start), body_bytes, e.connect, e.timeout, e.body, e.decode,
                 upstream::error_chain(e), e.debug());
      probe_upstream(ctx.state.executor, probe_address(leg.url));
    }
    co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call upstream: " + e.message)),
                       fell_back);
  }

  const unsigned status = (*sent)->status();
  ctx.record.upstream_answered(status);
  if (status == 400 && local && call.plan.overflow_fallback)
    co_return co_await context_overflow_fallback(call, std::move(*sent));
  if (!is_success(status))
    log::error(log::kServer, ctx.record.fields(status), "Stream upstream returned non-2xx: {} (model={} local={})",
               upstream::status_line(status), leg.model, local);
  auto translator = local && call.door.translator ? call.door.translator->stream() : nullptr;
  co_return answered(leg.target,
                     streaming_answer(ctx, std::move(*sent), local ? config.llm.model : leg.model, local,
                                      call.withhold_usage_chunk && !translator, std::move(translator)),
                     fell_back);
}

}  // namespace

boost::asio::awaitable<Answer> forward_chat(const RequestContext& ctx, RoutePlan& plan,
                                            wire::ChatCompletionRequest& request,
                                            const std::optional<std::string>& client_auth, bool streaming,
                                            const DoorLeg& door) {
  const auto& config = ctx.state.config;
  std::optional<std::vector<wire::ChatMessage>> received;
  if (plan.kept) received = std::exchange(request.messages, std::move(*plan.kept));
  // The client's model names stream lines; whole answers name the model they asked the target for.
  ChatCall call{ctx, plan, request, received, client_auth, request.model, streaming, false, door};
  request.model = plan.model;
  if (auto* cache = ctx.record.cache()) {
    // Answered from the cache: nothing is sent, and no place of the local model is taken.
    const std::string_view target =
        plan.target == Target::Local ? metrics::kLocalUpstream : remote_upstream_name(config, call.client_model);
    if (auto hit = co_await cache->consult(ctx.record, target, plan.model)) co_return answered(plan.target, std::move(*hit));
  }

  const bool local = plan.target == Target::Local;
  if (streaming) {
    ctx.state.stats->update([&](Stats& s) {
      if (local)
        s.record_llm_stream(config.llm.model);
      else
        s.record_stream(call.client_model);
    });
    // Usage is asked for on the client's behalf when it did not say; that chunk is then not relayed
    // (a translator reads it and needs no filter).
    call.withhold_usage_chunk = !request.stream_options.has_value();
    if (call.withhold_usage_chunk) request.stream_options = wire::StreamOptions{true};
  }
  std::optional<health::LocalHealth::Lease> lease;
  if (local) {
    auto& health = *ctx.state.local_health;
    if (plan.divertible()) {
      // The classifier's choice takes a free place or goes where it would have gone without it.
      lease = health.try_acquire();
      if (!lease) co_return co_await divert(call, health::Diversion::Busy, "busy");
    } else {
      // A request that has no other place waits for one.
      lease = co_await health.acquire(ctx.gone);
      if (ctx.gone->gone()) co_return gone(Target::Local);
      if (!lease) {
        log::warn(log::kServer, ctx.record.fields(503), "Local model busy: no place within llm.queue_timeout_secs ({}s)",
                  config.llm.queue_timeout_secs);
        auto refused = refusal_answer(503, "LOCAL_BUSY",
                                      "The local model is busy; no place freed within llm.queue_timeout_secs",
                                      door.shape);
        refused.headers.emplace_back("retry-after", "1");
        co_return answered(Target::Local, std::move(refused));
      }
    }
  }
  const std::string leg_model = streaming ? call.client_model : plan.model;
  Leg leg = local ? local_leg(call, leg_model, request)
                  : remote_leg(call, plan.target, leg_model, plan.target == Target::Remote);
  if (local) {
    leg.lease = std::move(lease);
    leg.divertible = plan.divertible();
  }
  if (streaming) co_return co_await forward_stream(call, leg);
  co_return co_await forward_whole(call, leg);
}

}  // namespace varnhold::proxy
