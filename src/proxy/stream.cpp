/*
 * Answers a streaming chat request from the local model or a remote upstream. The messages are
 * classified first; an eligible request is cut to the local budget and renamed to the local model,
 * and the rest keep their model. The request is then sent and the answer relayed through the SSE
 * tap. A local 400 takes a side path that may send the full conversation to the remote upstream,
 * so the uncut messages have to be kept until the status is known. The client may leave during a
 * wait, which is why ctx.gone is checked after sending and after reading an error body.
 */
#include "proxy/stream.hpp"

#include "intent/classifier.hpp"
#include "log/log.hpp"
#include "proxy/chat_handler.hpp"
#include "proxy/documents.hpp"
#include "proxy/probe.hpp"
#include "proxy/redact.hpp"
#include "proxy/budget.hpp"
#include "proxy/sse_tap.hpp"
#include "base/utf8.hpp"
#include "wire/json_io.hpp"

namespace varnhold::proxy {
namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The upstream's status with the event-stream headers; the body is relayed through the tap.
http::Response streaming_answer(const ChatContext& ctx, std::unique_ptr<upstream::Transfer> transfer,
                                     std::string tap_model, bool local) {
  http::Response response;
  // The status is read before the transfer moves into the tap, and is passed on as it is, errors
  // included.
  response.status = transfer->status();
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  // Asks a reverse proxy that honours this header not to buffer, so events reach the client as
  // they arrive.
  response.headers.emplace_back("x-accel-buffering", "no");
  response.stream = SseTapStream::create(std::move(transfer), ctx.state.stats, std::move(tap_model), local, ctx.gone);
  return response;
}

// A body that cannot be read counts as empty.
boost::asio::awaitable<std::string> read_body_or_empty(const ChatContext& ctx, upstream::Transfer& transfer) {
  auto body = co_await read_body(ctx, transfer);
  co_return body ? std::move(*body) : std::string();
}

// Owns what the fallback needs, because the request is moved in here and its message list may have
// been replaced by the cut one.
struct FallbackInput {
  std::string model;                             // the model name the client asked for
  std::vector<wire::ChatMessage> received;      // every received message
  std::optional<std::string> client_auth;
  wire::ChatCompletionRequest local_request;    // as sent to the local model server
  std::unique_ptr<upstream::Transfer> local_answer;  // status 400, body unread
};

// A local 400: pass it on, or, when it reports a context overflow, send the complete
// request once to the remote upstream selected for the client's model.
boost::asio::awaitable<ChatResult> context_overflow_fallback(const ChatContext& ctx, FallbackInput& in) {
  const std::string rejection = co_await read_body_or_empty(ctx, *in.local_answer);
  // Gives up the local transfer before the remote upstream is contacted.
  in.local_answer.reset();
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  // The lossy text serves the log and the search below; the client gets the original bytes.
  const std::string rejection_text = base::utf8_lossy(rejection);
  log::error(log::kServer, "Local LLM 400 (model={}): {}", in.model, rejection_text);
  // Either word is enough, and the match is case-sensitive: "exceeds" and "exceeded" both count.
  // An unreadable body arrives as an empty string, matches neither and is answered as a plain 400.
  if (rejection_text.find("exceed") == std::string::npos && rejection_text.find("context") == std::string::npos)
    co_return json_response(400, rejection);

  log::error(log::kServer, "Context overflow — falling back to remote for model={}", in.model);
  const auto selection = ctx.state.config.resolve_upstream(in.model);
  wire::ChatCompletionRequest fallback = std::move(in.local_request);
  // Model and messages are the two fields local routing may have replaced. The others go out as
  // the local request had them, stream options included.
  fallback.model = in.model;
  fallback.messages = std::move(in.received);
  const auto auth = choose_authorization(selection, in.client_auth);
  auto outgoing = remote_request(selection, auth, wire::write_chat_request(fallback));
  // Logs the redacted URL and the source of the authorization, not its value.
  log::error(log::kServer, "Fallback request: url={} model={} auth_source={}", redact_url(outgoing.url),
             fallback.model, auth.source);

  auto sent = co_await send_request(ctx, outgoing);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!sent) co_return std::unexpected(Error::upstream("Fallback to remote failed: " + sent.error().message));
  const unsigned status = (*sent)->status();
  if (is_success(status)) {
    log::error(log::kServer, "Fallback to remote succeeded: status={}", upstream::status_line(status));
    // The tap gets the client's model and local = false, since the answer now comes from the
    // remote upstream.
    co_return streaming_answer(ctx, std::move(*sent), in.model, false);
  }
  std::string body = co_await read_body_or_empty(ctx, **sent);
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  log::error(log::kServer, "Fallback to remote failed: status={} body={}", upstream::status_line(status),
             base::utf8_lossy(body));
  // A refused fallback ends here: the remote status and body go back as a whole response, with no
  // further attempt.
  co_return json_response(status, std::move(body));
}

}  // namespace

boost::asio::awaitable<ChatResult> stream_chat_completions(const ChatContext& ctx,
                                                           wire::ChatCompletionRequest& request,
                                                           const std::optional<std::string>& client_auth) {
  const auto& config = ctx.state.config;
  // Taken before routing can overwrite request.model; the logs, the remote counts and the fallback
  // use this name.
  const std::string model = modified_model_name(request.model);
  // The received messages when the local request is cut down; otherwise the request keeps them.
  std::optional<std::vector<wire::ChatMessage>> received;
  const auto classification = intent::FastClassifier::classify_fast(request.messages);

  // A request that already names the local model skips the routing and is sent with its messages
  // uncut.
  if (request.model != config.llm.model) {
    const std::string_view intent_name = intent::intent_name(classification.intent);
    if (fast_local_eligible(config.routing, intent_name, classification.confidence)) {
      auto kept = truncate_for_local(request.messages, local_budget(config.llm.max_context));
      // An empty result means that nothing fits the local budget; the request then stays unchanged
      // and goes to the remote upstream.
      if (!kept.empty()) {
        log::info(log::kServer, "Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent_name,
                  classification.confidence, kept.size(), request.messages.size());
        // Puts the cut list into the request and keeps the full one for the overflow fallback. The
        // log line above needs both sizes, so it has to come before this move.
        received = std::exchange(request.messages, std::move(kept));
        request.model = config.llm.model;
      } else {
        log::info(log::kServer,
                  "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
                  intent_name, classification.confidence, request.messages.size());
      }
    }
  }
  // True both for requests rerouted above and for those that named the local model themselves.
  const bool local = request.model == config.llm.model;

  // Counted before sending, so a stream whose connection fails is included.
  ctx.state.stats->update([&](Stats& s) {
    if (local)
      s.record_llm_stream(config.llm.model);
    else
      s.record_stream(model);
  });
  const auto start = std::chrono::steady_clock::now();

  // Options sent by the client are kept; only missing ones are filled in.
  if (!request.stream_options) request.stream_options = wire::StreamOptions{true};
  const std::uint64_t body_bytes = approximate_body_size(request.messages);
  // Declared outside the branch because the failure path needs its URL. It is set exactly when
  // local is false.
  std::optional<config::UpstreamSelection> selection;
  upstream::Request outgoing;
  if (local) {
    outgoing = local_request(config.llm.endpoint, wire::write_chat_request(request, {.local = true}));
  } else {
    selection = config.resolve_upstream(request.model);
    outgoing = remote_request(*selection, choose_authorization(*selection, client_auth),
                              wire::write_chat_request(request));
  }

  auto sent = co_await send_request(ctx, outgoing);
  // Checked before the send error, so a client that left is not logged as an upstream failure.
  if (ctx.gone->gone()) co_return std::unexpected(client_gone_error());
  if (!sent) {
    const auto& e = sent.error();
    if (local) {
      log::error(log::kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                 elapsed_seconds(start), e.connect, e.timeout, upstream::error_chain(e));
    } else {
      log::error(log::kServer,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 model, elapsed_seconds(start), body_bytes, e.connect, e.timeout, e.body, e.decode,
                 upstream::error_chain(e), e.debug());
      // Only a failed remote connection is probed, and the answer to the client does not wait for
      // the result.
      probe_upstream(ctx.state.executor, probe_address(selection->url));
    }
    co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.message));
  }

  const unsigned status = (*sent)->status();
  if (status == 400 && local) {
    // Without a cut, the request still holds every message. They must be taken out before the
    // request itself is moved on the next line, after which the caller's request must not be read.
    std::vector<wire::ChatMessage> all = received ? std::move(*received) : std::move(request.messages);
    FallbackInput fallback{model, std::move(all), client_auth, std::move(request), std::move(*sent)};
    // The fallback takes its input by reference; the local variable lives in this coroutine's
    // frame until the wait is over.
    auto result = co_await context_overflow_fallback(ctx, fallback);
    co_return result;
  }
  // Only logs: the error answer is still relayed below with its own status.
  if (!is_success(status))
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})", upstream::status_line(status),
               model, local);
  // The tap gets the same model name that the stream was counted under above.
  co_return streaming_answer(ctx, std::move(*sent), local ? config.llm.model : model, local);
}

}  // namespace varnhold::proxy
