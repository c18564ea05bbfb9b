#include "proxy/forward.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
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

// One leg of a plan: the outgoing request and what its lines and counters are named after.
struct Leg {
  Target target;
  std::string model;  // as log lines and statistics name it
  upstream::Request request;
  std::optional<config::UpstreamSelection> upstream;  // remote and bypass
};

// Builds the leg and notes in the request's record where it goes: the target, the model it is
// asked for there (`plan.model`) and the upstream's name.
Leg build_leg(const RequestContext& ctx, const RoutePlan& plan, const wire::ChatCompletionRequest& request,
              const std::optional<std::string>& client_auth, std::string model) {
  const auto& config = ctx.state.config;
  if (plan.target == Target::Local) {
    ctx.record.sent_to(Target::Local, plan.model, metrics::kLocalUpstream);
    return Leg{Target::Local, std::move(model), local_request(config.llm.endpoint, wire::write_chat_request(request, {.local = true})),
               std::nullopt};
  }
  ctx.record.sent_to(plan.target, plan.model, remote_upstream_name(config, plan.model));
  const auto& selection = *plan.upstream;
  auto outgoing = remote_request(selection, choose_authorization(selection, client_auth),
                                 wire::write_chat_request(request));
  return Leg{plan.target, std::move(model), std::move(outgoing), selection};
}

// ---- whole answers --------------------------------------------------------------------

boost::asio::awaitable<std::optional<Answer>> pass_on_rejection(const RequestContext& ctx, const std::string& model,
                                                                upstream::Transfer& local_answer);

boost::asio::awaitable<Answer> forward_whole(const RequestContext& ctx, const RoutePlan& plan, Leg& leg,
                                             std::uint64_t body_bytes, const DoorLeg& door) {
  const auto start = std::chrono::steady_clock::now();
  const bool local = leg.target == Target::Local;

  auto sent = co_await send_request(ctx, leg.request);
  if (ctx.gone->gone()) co_return gone(leg.target);
  if (!sent) {
    const auto& e = sent.error();
    ctx.record.upstream_failed(e);
    const auto fields = ctx.record.fields(502);
    if (local) {
      log::error(log::kServer, fields, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 leg.model, base::elapsed_seconds(start), e.connect, e.timeout, upstream::error_chain(e));
      co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call local LLM: " + e.message)));
    }
    if (leg.target == Target::Remote)
      log::error(log::kServer, fields,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                 leg.model, base::elapsed_seconds(start), body_bytes, e.connect, e.timeout, upstream::error_chain(e));
    co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call upstream: " + e.message)));
  }
  auto& transfer = **sent;
  const unsigned status = transfer.status();
  ctx.record.upstream_answered(status);
  // Whole answers fall back through the door's own remote leg only.
  if (status == 400 && local && plan.overflow_fallback && door.remote_fallback) {
    if (auto passed_on = co_await pass_on_rejection(ctx, leg.model, transfer)) co_return std::move(*passed_on);
    sent->reset();
    co_return co_await door.remote_fallback();
  }
  std::optional<std::string> echo_id;
  if (leg.target == Target::Remote) {
    if (auto id = http::find_header(transfer.headers(), "x-request-id")) echo_id = std::string(*id);
  }

  auto body = co_await read_body(ctx, transfer);
  if (ctx.gone->gone()) co_return gone(leg.target);
  if (!body) {
    ctx.record.upstream_failed(body.error());
    co_return answered(leg.target, std::unexpected(Error::upstream(
                                        std::string(local ? "Failed to read local LLM response: "
                                                          : "Failed to read upstream response: ") +
                                        body.error().message)));
  }

  const auto usage = usage_from_body(*body);
  if (usage) ctx.record.add_tokens(usage->prompt, usage->completion);
  switch (leg.target) {
    case Target::Local:
      if (usage) ctx.state.stats->update([&](Stats& s) { s.record_llm(leg.model, usage->prompt, usage->completion); });
      log::info(log::kServer, ctx.record.fields(status), "Local LLM complete (model={} elapsed={:.1f}s)", leg.model,
                base::elapsed_seconds(start));
      break;
    case Target::Remote:
      if (usage)
        ctx.state.stats->update([&](Stats& s) { s.record_remote(leg.model, usage->prompt, usage->completion); });
      log::info(log::kServer, ctx.record.fields(status), "Non-stream complete (model={} elapsed={:.1f}s status={})",
                leg.model, base::elapsed_seconds(start), upstream::status_line(status));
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

  if (local && door.translator && is_success(status)) {
    auto translated = door.translator->whole(*body);
    if (!translated) {
      log::error(log::kServer, ctx.record.fields(502), "Local LLM answer not translatable (model={}): {}", leg.model,
                 translated.error());
      co_return answered(leg.target, std::unexpected(Error::upstream("Failed to read local LLM response: " +
                                                                     translated.error())));
    }
    *body = std::move(*translated);
  }
  auto response = json_response(status, std::move(*body));
  if (echo_id) response.headers.emplace_back("x-varnhold-request-id", std::move(*echo_id));
  copy_rate_limit_headers(transfer.headers(), response.headers);
  co_return answered(leg.target, std::move(response));
}

// ---- streams ----------------------------------------------------------------------------

// The upstream's status with the event-stream headers; the body is relayed through the tap.
// A failure status keeps the type of the body the upstream sent with it.
http::Response streaming_answer(const RequestContext& ctx, std::unique_ptr<upstream::Transfer> transfer,
                                std::string tap_model, bool local, bool withhold_usage_chunk,
                                std::unique_ptr<StreamTranslator> translator = nullptr) {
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

struct FallbackInput {
  std::string model;                                // the model name the client asked for
  std::vector<wire::ChatMessage> received;          // every received message
  const std::optional<std::string>& client_auth;
  bool withhold_usage_chunk;                        // the client did not ask for usage
  wire::ChatCompletionRequest local_request;        // as sent to the local model server
  std::unique_ptr<upstream::Transfer> local_answer;  // status 400, body unread
};

// A local 400: the answer that passes it on, or, when it reports a context overflow, none:
// the request falls back to the remote upstream of the client's `model`, as noted here.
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
  ctx.record.sent_to(Target::Remote, model, remote_upstream_name(ctx.state.config, model));
  log::error(log::kServer, ctx.record.fields(), "Context overflow — falling back to remote for model={}", model);
  co_return std::nullopt;
}

// A local 400: pass it on, or, when it reports a context overflow, send the complete
// request once to the remote upstream selected for the client's model.
boost::asio::awaitable<Answer> context_overflow_fallback(const RequestContext& ctx, FallbackInput& in,
                                                         const DoorLeg& door) {
  if (auto passed_on = co_await pass_on_rejection(ctx, in.model, *in.local_answer)) co_return std::move(*passed_on);
  in.local_answer.reset();
  if (door.remote_fallback) co_return co_await door.remote_fallback();

  const auto selection = ctx.state.config.resolve_upstream(in.model);
  wire::ChatCompletionRequest fallback = std::move(in.local_request);
  fallback.model = in.model;
  fallback.messages = std::move(in.received);
  const auto auth = choose_authorization(selection, in.client_auth);
  auto outgoing = remote_request(selection, auth, wire::write_chat_request(fallback));
  log::error(log::kServer, ctx.record.fields(), "Fallback request: url={} model={} auth_source={}",
             base::redact_url(outgoing.url), fallback.model, auth.source);

  auto sent = co_await send_request(ctx, outgoing);
  if (ctx.gone->gone()) co_return gone(Target::Remote);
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
    co_return answered(Target::Remote,
                       streaming_answer(ctx, std::move(*sent), in.model, false, in.withhold_usage_chunk), true);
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

boost::asio::awaitable<Answer> forward_stream(const RequestContext& ctx, RoutePlan& plan,
                                              wire::ChatCompletionRequest& request,
                                              std::optional<std::vector<wire::ChatMessage>>& received,
                                              const std::optional<std::string>& client_auth, Leg& leg,
                                              bool withhold_usage_chunk, const DoorLeg& door) {
  const auto& config = ctx.state.config;
  const bool local = leg.target == Target::Local;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t body_bytes = approximate_body_size(request.messages);

  auto sent = co_await send_request(ctx, leg.request);
  if (ctx.gone->gone()) co_return gone(leg.target);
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
      probe_upstream(ctx.state.executor, probe_address(leg.upstream->url));
    }
    co_return answered(leg.target, std::unexpected(Error::upstream("Failed to call upstream: " + e.message)));
  }

  const unsigned status = (*sent)->status();
  ctx.record.upstream_answered(status);
  if (status == 400 && local && plan.overflow_fallback) {
    std::vector<wire::ChatMessage> all = received ? std::move(*received) : std::move(request.messages);
    FallbackInput fallback{leg.model, std::move(all), client_auth, withhold_usage_chunk, std::move(request),
                           std::move(*sent)};
    co_return co_await context_overflow_fallback(ctx, fallback, door);
  }
  if (!is_success(status))
    log::error(log::kServer, ctx.record.fields(status), "Stream upstream returned non-2xx: {} (model={} local={})",
               upstream::status_line(status), leg.model, local);
  auto translator = local && door.translator ? door.translator->stream() : nullptr;
  co_return answered(leg.target, streaming_answer(ctx, std::move(*sent), local ? config.llm.model : leg.model, local,
                                                 withhold_usage_chunk, std::move(translator)));
}

}  // namespace

boost::asio::awaitable<Answer> forward_chat(const RequestContext& ctx, RoutePlan& plan,
                                            wire::ChatCompletionRequest& request,
                                            const std::optional<std::string>& client_auth, bool streaming,
                                            const DoorLeg& door) {
  const auto& config = ctx.state.config;
  // The client's model names stream lines; whole answers name the model they asked the target for.
  const std::string client_model = request.model;
  // The received messages when the plan cut them; otherwise the request keeps them.
  std::optional<std::vector<wire::ChatMessage>> received;
  if (plan.kept) received = std::exchange(request.messages, std::move(*plan.kept));
  request.model = plan.model;

  if (!streaming) {
    const std::uint64_t body_bytes = approximate_body_size(request.messages);
    Leg leg = build_leg(ctx, plan, request, client_auth, plan.model);
    co_return co_await forward_whole(ctx, plan, leg, body_bytes, door);
  }

  const bool local = plan.target == Target::Local;
  ctx.state.stats->update([&](Stats& s) {
    if (local)
      s.record_llm_stream(config.llm.model);
    else
      s.record_stream(client_model);
  });
  // Usage is asked for on the client's behalf when it did not say; that chunk is then not relayed
  // (a translator reads it and needs no filter).
  const bool ask_usage = !request.stream_options.has_value();
  if (ask_usage) request.stream_options = wire::StreamOptions{true};
  const bool withhold_usage_chunk = ask_usage && !(local && door.translator);
  Leg leg = build_leg(ctx, plan, request, client_auth, client_model);
  co_return co_await forward_stream(ctx, plan, request, received, client_auth, leg, withhold_usage_chunk, door);
}

}  // namespace varnhold::proxy
