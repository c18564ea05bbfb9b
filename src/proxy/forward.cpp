#include "proxy/forward.hpp"

#include "log/log.hpp"
#include "proxy/documents.hpp"
#include "wire/json_io.hpp"

namespace varnhold::proxy {
namespace {

// The request to the upstream selected for the request's model, by the authorization table.
upstream::Request remote_request_for(const ChatContext& ctx, const wire::ChatCompletionRequest& request,
                                   const std::string& model, const std::optional<std::string>& client_auth) {
  const auto selection = ctx.state.config.resolve_upstream(model);
  return remote_request(selection, choose_authorization(selection, client_auth), wire::write_chat_request(request));
}

}  // namespace

boost::asio::awaitable<ChatResult> non_stream_chat_completions(const ChatContext& ctx,
                                                               const wire::ChatCompletionRequest& request,
                                                               const std::optional<std::string>& client_auth) {
  const std::string model = modified_model_name(request.model);
  auto outgoing = remote_request_for(ctx, request, model, client_auth);
  const std::uint64_t body_bytes = approximate_body_size(request.messages);
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await send_request(ctx, outgoing);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!sent) {
    const auto& e = sent.error();
    log::error(log::kServer,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", model,
               elapsed_seconds(start), body_bytes, e.connect, e.timeout, upstream::error_chain(e));
    co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.message));
  }
  auto& transfer = **sent;
  const unsigned status = transfer.status();
  auto request_id = http::find_header(transfer.headers(), "x-request-id");
  std::optional<std::string> echo_id = request_id ? std::optional<std::string>(*request_id) : std::nullopt;

  auto body = co_await read_body(ctx, transfer);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!body) co_return std::unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));

  if (auto usage = usage_from_body(*body))
    ctx.state.stats->update([&](Stats& s) { s.record_remote(model, usage->prompt, usage->completion); });
  log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, elapsed_seconds(start),
            upstream::status_line(status));

  auto response = json_response(status, std::move(*body));
  if (echo_id) response.headers.emplace_back("x-varnhold-request-id", std::move(*echo_id));
  co_return response;
}

boost::asio::awaitable<ChatResult> upstream_passthrough(const ChatContext& ctx,
                                                        const wire::ChatCompletionRequest& request,
                                                        const std::optional<std::string>& client_auth) {
  const std::string model = modified_model_name(request.model);
  auto outgoing = remote_request_for(ctx, request, model, client_auth);

  auto sent = co_await send_request(ctx, outgoing);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!sent) co_return std::unexpected(Error::upstream("Failed to call upstream: " + sent.error().message));
  auto& transfer = **sent;
  const unsigned status = transfer.status();

  auto body = co_await read_body(ctx, transfer);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!body) co_return std::unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));

  const Usage usage = usage_from_body(*body).value_or(Usage{});
  ctx.state.stats->update([&](Stats& s) {
    s.record_bypass(model);
    s.add_bypass_tokens(model, usage.prompt, usage.completion);
  });
  co_return json_response(status, std::move(*body));
}

boost::asio::awaitable<ChatResult> local_llm_passthrough(const ChatContext& ctx,
                                                         const wire::ChatCompletionRequest& request) {
  const std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();

  auto outgoing = local_request(ctx.state.config.llm.endpoint, wire::write_chat_request(request, {.local = true}));
  auto sent = co_await send_request(ctx, outgoing);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!sent) {
    const auto& e = sent.error();
    log::error(log::kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               elapsed_seconds(start), e.connect, e.timeout, upstream::error_chain(e));
    co_return std::unexpected(Error::upstream("Failed to call local LLM: " + e.message));
  }
  auto& transfer = **sent;
  const unsigned status = transfer.status();

  auto body = co_await read_body(ctx, transfer);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!body) co_return std::unexpected(Error::upstream("Failed to read local LLM response: " + body.error().message));

  if (auto usage = usage_from_body(*body))
    ctx.state.stats->update([&](Stats& s) { s.record_llm(model, usage->prompt, usage->completion); });
  log::info(log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_seconds(start));
  co_return json_response(status, std::move(*body));
}

}  // namespace varnhold::proxy
