/*
 * Relays /v1 requests to the local model server, a configured upstream or the default one, with
 * the answer passed back as it arrives. relay_unchanged picks the destination and forward_to does
 * the work: cache lookup, request counters, send_forwarded, then a ForwardRelay as the response
 * stream. ForwardRecord and the RequestRecord move into that relay, so a streamed answer's logging
 * and token counts happen when its body ends, not when its headers arrive. ClientBody carries an
 * upload the other way, piece by piece. LocalFallback links two steps: ready() makes the plan
 * while the chain is built, and answer() uses it later.
 */
#include "proxy/forward_door.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "log/log.hpp"
#include "proxy/cache_step.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/documents.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/exchange.hpp"
#include "proxy/fallback_chain.hpp"
#include "proxy/header_rules.hpp"
#include "proxy/usage_scanner.hpp"
#include "wire/model_field.hpp"

namespace varnhold::proxy {
namespace {

// With no '?' find gives npos, and substr then returns the whole target. The result views
// `target`, so it lives no longer than that string.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// A request without a content-type counts as not JSON: its body is streamed and no model is read
// from it.
bool is_json_request(const http::Headers& headers) {
  auto type = http::find_header(headers, "content-type");
  return type && is_json_media_type(*type);
}

// The configured endpoint may name the chat path itself. A base ending in "/v1/chat/completions"
// is cut to "/v1", so that send_forwarded can append another path, such as "/embeddings". An
// endpoint without that suffix is used as it stands.
ForwardDestination local_destination(const config::Config& config) {
  std::string base = config.llm.endpoint;
  constexpr std::string_view kChat = "/chat/completions";
  if (base.ends_with(kChat)) base.resize(base.size() - kChat.size());
  return ForwardDestination{std::move(base), "local", HeaderPolicy{.local = true},
                            Target::Local};
}

// The destination keeps a pointer to `entry`, from which send_forwarded builds the fallback chain,
// so the configuration must outlive the request.
ForwardDestination entry_destination(const config::UpstreamConfig& entry) {
  return ForwardDestination{entry.url, entry.name, HeaderPolicy{.api_key = entry.api_key, .user_agent = entry.user_agent},
                            Target::Remote, &entry};
}

// No key, user agent or entry is set here: the chain is then built from a null entry.
ForwardDestination default_destination(const config::Config& config) {
  return ForwardDestination{config.server.upstream_url, "default", HeaderPolicy{}};
}

// The OpenAI-type entry called `name`: the paths of this door never go to an Anthropic one.
const config::UpstreamConfig* openai_entry_named(const config::Config& config, std::string_view name) {
  // The first match in configuration order wins; an Anthropic entry with the same name is passed
  // over. Null makes relay_unchanged answer 400.
  for (const auto& entry : config.upstreams)
    if (entry.name == name && !entry.anthropic()) return &entry;
  return nullptr;
}

// The error type is fixed, so this serves refusals the client caused; upstream failures go through
// error_answer instead.
http::Response openai_refusal(unsigned status, std::string_view code, std::string_view message) {
  http::Response response = json_response(status, openai_error_document(code, message, "invalid_request_error"));
  return response;
}

// What one forwarded request is logged and counted as.
struct ForwardRecord {
  std::shared_ptr<SharedStats> stats;
  std::string method;
  std::string path;
  std::string endpoint;
  std::optional<std::string> model;
  // Starts as the destination's name; send_forwarded overwrites it through a reference when a
  // chain target answers, so the log names the one that did.
  std::string upstream;
  // Stays 0 until the upstream answers or a 413 is decided; counted() and complete() read it, so
  // it must be set before them.
  unsigned status = 0;
  // Taken before sending, so the elapsed time in the log includes relaying the whole body.
  std::chrono::steady_clock::time_point start;

  std::string_view model_text() const { return model ? std::string_view(*model) : std::string_view("-"); }

  // Adds the same tokens to the endpoint and, when the request named a model, to that model.
  // Absent usage counts as 0. The error is counted on the endpoint alone: a 429 without usage adds
  // one error and no tokens.
  void counted(const TokenUsage& usage) const {
    const std::uint64_t in = usage.input.value_or(0);
    const std::uint64_t out = usage.output.value_or(0);
    stats->update([&](Stats& s) {
      auto& e = s.endpoint(endpoint);
      add_to(e.input_tokens, in);
      add_to(e.output_tokens, out);
      add_to(e.cache_read_input_tokens, usage.cache_read.value_or(0));
      add_to(e.cache_creation_input_tokens, usage.cache_creation.value_or(0));
      if (status >= 400) add_to(e.errors, 1);
      if (model) {
        auto& m = s.entry(*model);
        add_to(m.input_tokens, in);
        add_to(m.output_tokens, out);
      }
    });
  }
  void complete(const log::RequestFields& fields) const {
    log::info(log::kServer, fields,
              "Forward complete (method={} path={} model={} upstream={} status={} elapsed={:.1f}s)", method, path,
              model_text(), upstream, upstream::status_line(status), base::elapsed_seconds(start));
  }
  void failed(const std::string& chain, const log::RequestFields& fields) const {
    log::error(log::kServer, fields, "Forward failed (method={} path={} upstream={}): {}", method, path, upstream,
               chain);
  }
};

// The body size an upstream answer declared, when content-length alone frames it (the
// bytes are relayed unchanged, so the client's answer has the same size).
std::optional<std::uint64_t> declared_length(const upstream::Headers& headers) {
  // Stays empty when no content-length is present, and the relay then declares no length.
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    // Transfer-encoding rules out a length wherever it stands, even after a content-length already
    // read. Names are matched in lower case only.
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    std::uint64_t n = 0;
    const char* end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, n);
    // The value must be digits to its very end, and repeats must agree: "5" twice gives 5, while
    // "5" and "6", "5, 5", an empty value or one too big for 64 bits give no length.
    if (value.empty() || ec != std::errc() || stop != end || (length && *length != n)) return std::nullopt;
    length = n;
  }
  return length;
}

// Relays a forwarded answer as it arrives, counting usage on the way. Owns the transfer;
// the client's departure cancels it. Logs and counts once, when the body ends or fails;
// the request's record also when the transport drops the relay.
class ForwardRelay final : public http::BodySource {
 public:
  ForwardRelay(std::unique_ptr<upstream::Transfer> transfer, ForwardRecord record,
               std::optional<UsageScanner> scanner, std::shared_ptr<http::ClientGone> gone, RequestRecord request)
      : request_(std::move(request)),
        transfer_(std::move(transfer)),
        record_(std::move(record)),
        scanner_(std::move(scanner)),
        gone_(std::move(gone)),
        length_(declared_length(transfer_->headers())) {
    // Members are initialised in declaration order, so transfer_ is already in place when length_
    // reads its headers and when the callback below takes its raw pointer.
    request_.relaying();
    if (gone_) subscription_ = http::GoneSubscription(gone_, [t = transfer_.get()] { t->cancel(); });
  }
  ~ForwardRelay() override {
    // The subscription goes first: its callback holds a raw pointer to the transfer, which must
    // not be reached once the transfer is destroyed.
    subscription_ = http::GoneSubscription();
    transfer_->cancel();
    // A record still active means next() reached none of its endings. The tokens scanned so far
    // are then added, and pulled_ tells a body that was never asked for from one dropped midway.
    if (request_.active()) {
      add_tokens();
      request_.relay_dropped(gone_ && gone_->gone(), pulled_, record_.status);
    }
  }

  std::optional<std::uint64_t> length() const override { return length_; }

  // Each call yields one chunk, the end or an error. The end and the errors close the request's
  // record, so the destructor does not report it again.
  boost::asio::awaitable<http::BodyEvent> next() override {
    pulled_ = true;
    // Bytes already there (an answer that came whole) are taken without a wait.
    // (g++ 12 mishandles co_await in the arms of a conditional expression.)
    std::expected<std::optional<std::string>, upstream::Error> chunk;
    if (auto ready = transfer_->ready_chunk()) {
      chunk = std::move(*ready);
    } else {
      chunk = co_await transfer_->next_chunk();
    }
    if (!chunk) {
      // Tokens are added before the record is closed in either branch, so a broken answer still
      // reports the usage scanned up to the break.
      add_tokens();
      // The client's departure cancels the transfer, which can surface here as a transfer error.
      // It is recorded as a cancellation, not logged or counted as an upstream failure.
      if (chunk.error().cancelled || (gone_ && gone_->gone())) {
        request_.cancelled();
        co_return http::BodyEvent::error();
      }
      record_.failed(upstream::error_chain(chunk.error()), request_.fields(std::nullopt));
      record_.counted(usage());
      request_.upstream_failed(chunk.error());
      request_.finish(std::nullopt);
      co_return http::BodyEvent::error();
    }
    // A chunk result without a value is the regular end of the body.
    if (!chunk->has_value()) {
      record_.counted(usage());
      add_tokens();
      record_.complete(request_.fields(record_.status));
      request_.finish(record_.status);
      co_return http::BodyEvent::end();
    }
    // The scanner must read the chunk before it is moved into the event below.
    if (scanner_) scanner_->feed(**chunk);
    request_.first_byte();
    co_return http::BodyEvent::chunk(std::move(**chunk));
  }

 private:
  // Without a scanner, as for an audio answer, usage is empty and adds zeros.
  TokenUsage usage() const { return scanner_ ? scanner_->usage() : TokenUsage{}; }
  void add_tokens() {
    const TokenUsage u = usage();
    request_.add_tokens(u.input.value_or(0), u.output.value_or(0), u.cache_read.value_or(0));
  }

  RequestRecord request_;  // counted once: when the relay ends, fails or is dropped
  std::unique_ptr<upstream::Transfer> transfer_;
  ForwardRecord record_;
  std::optional<UsageScanner> scanner_;
  std::shared_ptr<http::ClientGone> gone_;
  http::GoneSubscription subscription_;
  bool pulled_ = false;  // the transport asked for the body
  std::optional<std::uint64_t> length_;
};

// The client's request body as the upstream client pulls it.
class ClientBody final : public upstream::BodyStream {
 public:
  ClientBody(std::shared_ptr<http::RequestBody> body, std::string too_large)
      : body_(std::move(body)), too_large_(std::move(too_large)) {}

  // Translates the client's body events to the upstream client's terms: data passes through, an
  // empty string means the end, and anything else becomes an error.
  boost::asio::awaitable<std::expected<std::string, upstream::Error>> next() override {
    http::BodyEvent event = co_await body_->next();
    if (event.kind == http::BodyEvent::Kind::Data) co_return std::move(event.data);
    if (event.kind == http::BodyEvent::Kind::End) co_return std::string();
    upstream::Error error;
    // A body past its limit is told apart from one that broke off. forward_to turns the first into
    // a 413 with this message; the second is marked cancelled, as the cause is the client and not
    // the upstream.
    error.too_large = body_->too_large();
    error.cancelled = !error.too_large;
    error.message = error.too_large ? too_large_ : "The client's request body ended early";
    co_return std::unexpected(std::move(error));
  }
  std::optional<std::uint64_t> length() const override { return body_->length(); }

 private:
  std::shared_ptr<http::RequestBody> body_;
  std::string too_large_;
};

// The JSON text states its size literally, so it has to change together with kForwardJsonLimit;
// the other text follows the configuration.
std::string too_large_text(const config::Config& config, bool json) {
  return json ? "Request body is larger than 16 MiB"
              : "Request body is larger than server.max_forward_body_mb (" +
                    std::to_string(config.server.max_forward_body_mb) + " MiB)";
}

// A scanner for answers whose usage Varnhold reads: JSON documents and event streams.
std::optional<UsageScanner> scanner_for(const upstream::Headers& headers) {
  // An answer without a content-type is scanned as JSON. Parameters are cut off before the check:
  // "application/json; charset=utf-8" is judged as "application/json".
  const std::string_view type = http::find_header(headers, "content-type").value_or("application/json");
  const std::string_view media = type.substr(0, type.find(';'));
  if (media.starts_with("text/event-stream")) return UsageScanner(true);
  if (is_json_media_type(media)) return UsageScanner(false);
  return std::nullopt;
}

// A body larger than this is sent once, to the first target only: it is not kept for another send.
constexpr std::size_t kResendLimit = 2 * 1024 * 1024;

// Sends a forwarded request: to the local model server once, to a remote upstream along its
// entry's chain. The chain has local targets only when the door gives its `local` answer and the
// budget keeps something (these paths have no local translation of their own). A fallback target
// gets its own credential or none, never the client's; one asked for another model gets it in the
// JSON body's "model", and is left out when the body is not JSON. `answered_by` becomes the name
// of the target that answered.
boost::asio::awaitable<ChainResult> send_forwarded(const RequestContext& ctx, const ForwardDestination& destination,
                                                   http::Request& request, const std::optional<std::string>& model,
                                                   std::string& answered_by, LocalFallback* local) {
  // The target must begin with "/v1"; one shorter than three characters would make substr throw.
  // The query stays: "/v1/models?limit=5" gives "/models?limit=5", appended to a base that carries
  // its own version path.
  const std::string rest(std::string_view(request.head.target).substr(3));  // after "/v1"
  auto outgoing = [&](std::string_view base, const HeaderPolicy& policy, std::string body) {
    upstream::Request r;
    r.method = request.head.method;
    r.url = std::string(base) + rest;
    r.headers = forward_request_headers(request.head.headers, policy);
    r.body = std::move(body);
    return r;
  };
  ChainResult result;
  // The local model server is asked once; a streamed upload goes once, to the first target only,
  // since its bytes are not kept.
  if (destination.target == Target::Local || request.body_stream) {
    // The body is moved out, so this branch can send just once. `answered_by` is left alone and
    // keeps the destination's name set by the caller.
    auto r = outgoing(destination.base_url, destination.headers, std::move(request.body));
    if (request.body_stream)
      r.body_stream = std::make_shared<ClientBody>(std::move(request.body_stream),
                                                   too_large_text(ctx.state.config, false));
    result.sent = co_await send_request(ctx, r);
    co_return result;
  }

  auto chain = build_chain(ctx.state.config, destination.entry, model.value_or(std::string()), local != nullptr,
                           destination.headers.anthropic);
  // Without a model there is no JSON field to rewrite, so targets that ask for a model of their
  // own cannot be served.
  if (!model) std::erase_if(chain, [](const ChainTarget& t) { return !t.model.empty(); });
  const auto is_local = [](const ChainTarget& t) { return t.local; };
  // ready() is called only if the chain has a local target, which requires a non-null `local`. It
  // also stores the plan that answer() needs later, so it is more than a test.
  if (std::any_of(chain.begin(), chain.end(), is_local) && !local->ready()) std::erase_if(chain, is_local);
  // The local model takes the door's translated messages, not the body: it needs no copy of it.
  const bool keep = request.body.size() <= kResendLimit;
  // For a 3 MiB body a chain of first, remote, local becomes first, local. A body of exactly 2 MiB
  // is still kept.
  if (!keep) std::erase_if(chain, [](const ChainTarget& t) { return !t.first && !t.local; });
  // Decides whether the first send copies the body or gives it away. A single target with no
  // retries gives it away; a second remote target or a retry needs the copy. The first target must
  // be in the chain, as the search starts after it.
  const bool resend = keep && (std::any_of(chain.begin() + 1, chain.end(), std::not_fn(is_local)) ||
                               ctx.state.config.server.retries > 0);
  result = co_await run_chain(
      ctx, chain,
      [&](const ChainTarget& t) {
        // The first target gets the destination's own header policy and the body as received, with
        // no change of model.
        if (t.first) return outgoing(t.selection.url, destination.headers, resend ? request.body : std::move(request.body));
        // Starting from the destination's policy keeps its remaining settings, such as the
        // Anthropic flag; the key and user agent are then replaced, and the client's credentials
        // held back, so they do not reach another upstream.
        HeaderPolicy policy = destination.headers;
        policy.api_key = t.selection.api_key;
        policy.user_agent = t.selection.user_agent;
        policy.client_credentials = false;
        // The body is parsed and rewritten only when the model differs. The rewritten text is a
        // new string, so later targets still start from the client's original.
        if (model && t.model != *model) return outgoing(t.selection.url, policy, *wire::with_model(request.body, t.model));
        return outgoing(t.selection.url, policy, request.body);
      },
      keep);
  // The index refers to the chain after the removals above, the same one run_chain was given.
  answered_by = chain[result.target].name;
  co_return result;
}

}  // namespace

// JSON bodies are read whole because the model has to be found in them before a destination can be
// chosen; other bodies are passed on as they come.
bool forward_streams_body(const http::RequestHead& head) { return !is_json_request(head.headers); }

std::size_t forward_body_limit(const config::Config& config, const http::RequestHead& head) {
  if (is_json_request(head.headers)) return kForwardJsonLimit;
  // The cap of 2^20 MiB keeps the product at or below 2^40 bytes, so a huge setting cannot
  // overflow the 64-bit multiplication.
  const std::uint64_t mb = std::min<std::uint64_t>(config.server.max_forward_body_mb, 1ULL << 20);
  return static_cast<std::size_t>(mb * 1024 * 1024);
}

boost::asio::awaitable<http::Response> forward_door(const State& state, http::Request& request,
                                                    RequestRecord& record) {
  co_return co_await relay_unchanged(state, request, record, RelayOptions{});
}

// The destination is chosen in a fixed order: the x-varnhold-upstream header, the local model
// unless remote_only is set, the entry serving the model, then the default upstream. A named
// upstream therefore wins even when the body asks for the local model.
boost::asio::awaitable<http::Response> relay_unchanged(const State& state, http::Request& request,
                                                       RequestRecord& request_record, RelayOptions options) {
  const auto& config = state.config;
  if (request.body_too_large)
    co_return openai_refusal(413, "request_too_large", too_large_text(config, is_json_request(request.head.headers)));

  std::optional<std::string> model;
  // For a body that is not JSON the model stays empty, so only the header or the default upstream
  // can decide.
  if (is_json_request(request.head.headers)) model = wire::model_of(request.body);
  if (model) request_record.asked_for(*model);

  ForwardDestination destination;
  if (auto named = http::find_header(request.head.headers, "x-varnhold-upstream")) {
    // An unknown name is refused rather than sent elsewhere, so a misspelt header does not
    // silently reach the default upstream.
    const auto* entry = openai_entry_named(config, *named);
    if (entry == nullptr)
      co_return openai_refusal(400, "unknown_upstream",
                               "The upstream '" + std::string(*named) + "' named by x-varnhold-upstream is not configured");
    destination = entry_destination(*entry);
  } else if (!options.remote_only && model && *model == config.llm.model) {
    destination = local_destination(config);
  } else if (const auto* entry = model ? entry_serving(config, *model) : nullptr) {
    destination = entry_destination(*entry);
  } else {
    destination = default_destination(config);
  }
  co_return co_await forward_to(state, request, request_record, destination, std::move(model), ErrorShape::OpenAi,
                                options.count_request, options.local);
}

// Both functions share one plan through a shared pointer. `config` and `input` are captured by
// reference and must live until the last call of ready().
LocalFallback local_fallback(const config::Config& config, const PlanInput& input,
                             std::function<boost::asio::awaitable<http::Response>(RoutePlan&)> answer) {
  auto plan = std::make_shared<std::optional<RoutePlan>>();
  LocalFallback local;
  local.ready = [&config, &input, plan] {
    *plan = local_fallback_plan(config, input);
    return plan->has_value();
  };
  // Requires that ready() returned true, since the plan is dereferenced unchecked. `answer`
  // receives a reference to the shared plan, so the LocalFallback must be kept until the returned
  // awaitable has finished.
  local.answer = [plan, answer = std::move(answer)] { return answer(**plan); };
  return local;
}

// When no entry serves the model, the server-wide Anthropic URL and the default upstream name are
// used, and no key of the configuration is set.
ForwardDestination anthropic_destination(const config::Config& config, std::string_view model) {
  const auto* entry = config.entry_serving(model, true);
  std::string base = anthropic_api_base(entry ? entry->url : config.server.anthropic_upstream_url);
  HeaderPolicy headers;
  headers.anthropic = true;
  if (entry) {
    headers.api_key = entry->api_key;
    headers.user_agent = entry->user_agent;
  }
  return ForwardDestination{std::move(base), entry ? entry->name : std::string(metrics::kDefaultUpstream),
                            std::move(headers), Target::Remote, entry};
}

boost::asio::awaitable<http::Response> forward_to(const State& state, http::Request& request,
                                                  RequestRecord& request_record, const ForwardDestination& destination,
                                                  std::optional<std::string> model, ErrorShape shape,
                                                  bool count_request, LocalFallback* local) {
  // A cache hit returns before the request is marked as sent or the forward counters below move.
  if (auto* cache = request_record.cache()) {
    if (auto hit = co_await cache->consult(request_record, destination.name, model.value_or(std::string())))
      co_return std::move(*hit);
  }
  const std::string_view path = path_of(request.head.target);
  request_record.sent_to(destination.target, model.value_or(std::string()), destination.name);
  // The record owns copies of its strings because it moves into the relay, which outlives this
  // call.
  ForwardRecord record{state.stats,
                       request.head.method,
                       std::string(path),
                       endpoint_key(path),
                       model,
                       destination.name,
                       0,
                       std::chrono::steady_clock::now()};
  state.stats->update([&](Stats& s) {
    // With count_request false the request counters stay put, while tokens and errors of this
    // forward are still counted.
    if (!count_request) return;
    auto& e = s.endpoint(record.endpoint);
    add_to(e.requests, 1);
    if (model) add_to(s.entry(*model).requests, 1);
  });

  const RequestContext ctx{state, request.gone, request_record};
  auto result = co_await send_forwarded(ctx, destination, request, model, record.upstream, local);
  if (ctx.gone->gone()) co_return http::Response{};  // nobody to answer
  if (result.local) {
    // Set before the answer is awaited, so the caller can see that the local path took over the
    // request.
    local->answered = true;
    co_return co_await local->answer();
  }
  // Past the local case the result holds a send outcome: a transfer or an error.
  auto& sent = *result.sent;
  if (!sent && sent.error().too_large) {  // the streamed body passed the limit: the upstream saw it cut short
    record.status = 413;
    record.complete(request_record.fields(413));
    state.stats->update([&](Stats& s) { add_to(s.endpoint(record.endpoint).errors, 1); });
    co_return openai_refusal(413, "request_too_large", sent.error().message);
  }
  if (!sent) {
    request_record.upstream_failed(sent.error());
    // No answer arrived, so the log carries 502. The error is added directly, as there is no usage
    // for counted() to record.
    record.failed(upstream::error_chain(sent.error()), request_record.fields(502));
    state.stats->update([&](Stats& s) { add_to(s.endpoint(record.endpoint).errors, 1); });
    co_return error_answer(Error::upstream("Failed to call upstream: " + sent.error().message), shape);
  }
  auto& transfer = **sent;
  record.status = transfer.status();
  request_record.upstream_answered(record.status);
  http::Response response;
  response.status = transfer.status();
  response.headers = forward_answer_headers(transfer.headers());
  // The status, headers and scanner are all taken from the transfer before its ownership passes to
  // the relay.
  auto scanner = scanner_for(transfer.headers());
  // From here the relay owns the transfer and both records: `record` and `request_record` are
  // moved from and must not be used afterwards. It also gets the client-gone signal, so a
  // departure during the body cancels the upstream transfer.
  response.stream = std::make_unique<ForwardRelay>(std::move(*sent), std::move(record), std::move(scanner), ctx.gone,
                                                   std::move(request_record));
  co_return response;
}

}  // namespace varnhold::proxy
