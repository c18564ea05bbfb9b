/*
 * Takes each request from its arrival to its finished response. handle settles the request's id,
 * answers preflights, turns an escaped exception into a 500 and adds the shared headers. route
 * asks for an access key on "/v1/" paths when there is a gate, then picks the answer by path.
 * Doors run inside through, which owns the RequestRecord and the cache call around them.
 * body_limit and streams_body judge a request by its head with the same path tests as route, so a
 * new path has to be considered in all three.
 */
#include "proxy/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "dashboard/dashboard.hpp"
#include "log/log.hpp"
#include "observe/access.hpp"
#include "observe/request_id.hpp"
#include "proxy/cache_step.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/confine.hpp"
#include "proxy/error_answer.hpp"
#include "wire/model_field.hpp"
#include "proxy/documents.hpp"
#include "proxy/exchange.hpp"
#include "proxy/forward_door.hpp"
#include "proxy/image_step.hpp"
#include "proxy/messages_door.hpp"
#include "proxy/responses_door.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

// Without a '?' find gives npos and substr keeps the whole target. The view leads into `target`.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Paths under "/v1/" that Varnhold does not answer itself are forwarded.
bool is_forwarded(std::string_view path) {
  // Also true for the Messages and Responses paths. route tests those first, so they get here only
  // when their routing is switched off.
  return path.starts_with("/v1/") && path != kChatPath && path != "/v1/models" && !path.starts_with("/v1/models/");
}

bool is_observability(std::string_view path) {
  return path == "/stats" || path == "/metrics" || dashboard::is_dashboard_path(path);
}

http::Response plain(unsigned status, std::string_view body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = body;
  return response;
}

// The dashboard's answer to `target` from the ledger or from memory. A coroutine of its own
// (owning what it reads) so that it can run on the ledger's reading thread.
boost::asio::awaitable<dashboard::Answer> dashboard_answer(std::shared_ptr<Observers> observers, std::string target) {
  // The chosen source depends on the ledger and the in-memory data that `observers` owns, so the
  // shared pointer has to live in this coroutine until handle returns.
  const auto source = dashboard::choose_source(observers->ledger.get(), observers->recent, observers->totals);
  co_return dashboard::handle(target, *source);
}

http::Response not_found() {
  http::Response response;
  response.status = 404;
  return response;
}

}  // namespace

// The later members read state_, not the moved-from parameter, so state_ must stay declared before
// them.
Routes::Routes(State state)
    : state_(std::move(state)),
      cors_(state_.config.server.cors_allowed_origins),
      observability_allow_(state_.config.server.observability_blocks()) {}

// Works on the path without its query, so "/v1/chat/completions?x=1" still gets the chat limit.
// Paths given 0 are answered here without their body being read.
std::size_t Routes::body_limit(const http::RequestHead& head) const {
  if (head.method == "OPTIONS") return 0;
  const std::string_view path = path_of(head.target);
  if (path == kChatPath) return kChatBodyLimit;
  if (is_forwarded(path)) return forward_body_limit(state_.config, head);
  return 0;
}

// Chat bodies are never streamed, because is_forwarded leaves the chat path out.
bool Routes::streams_body(const http::RequestHead& head) const {
  return head.method != "OPTIONS" && is_forwarded(path_of(head.target)) && forward_streams_body(head);
}

void Routes::connections_changed(int delta) {
  state_.observers->metrics.add(metrics::Gauge::ClientConnections, delta);
}

boost::asio::awaitable<http::Response> Routes::handle(http::Request request) {
  // Settled before anything can fail, so the error line, the record and the answer's header carry
  // the same id.
  std::string request_id = observe::request_id_for(http::find_header(request.head.headers, "x-request-id"));
  http::Response response;
  // A preflight skips route, and with it the key check, and also cors_.apply, as its CORS headers
  // come from preflight.
  if (request.head.method == "OPTIONS") {
    response = cors_.preflight(request.head.headers);
  } else {
    try {
      response = co_await route(request, request_id);
    } catch (const std::exception& e) {
      // The exception's text goes to the log only; the client gets a fixed one. If a door threw,
      // through has already counted the request.
      log::error(log::kServer, log::RequestFields{.request_id = request_id}, "Request failed: {}", e.what());
      response = plain(500, "Internal Server Error");
    }
    // Applied to refusals and the 500 as well, so a page from an allowed origin can read those
    // answers too.
    cors_.apply(request.head.headers, response.headers);
  }
  // The id is moved away only now: route and the error line used it by reference.
  response.headers.emplace_back("x-varnhold-log-id", std::move(request_id));
  co_return response;
}

namespace {

// The error shape of the door that answers `path`.
ErrorShape shape_for(const config::Config& config, std::string_view path) {
  // With route_messages off these paths are forwarded, and the errors then have the OpenAI shape.
  // admit needs this because it refuses before a door is chosen.
  return (path == kMessagesPath || path == kCountTokensPath) && config.routing.route_messages ? ErrorShape::Anthropic
                                                                                               : ErrorShape::OpenAi;
}

std::string_view refusal_code(const auth::Refusal& refusal) {
  switch (refusal.status) {
    case 403:
      return "model_not_allowed";
    case 429:
      return "rate_limit_exceeded";
    default:
      return "invalid_api_key";
  }
}

}  // namespace

// The order matters: the key is read from the headers, then the credentials are erased, and only
// then is the model checked. A refusal returns before a RequestRecord exists, so it shows in the
// refusal log line and not as a counted request.
std::expected<auth::Principal, http::Response> Routes::admit(http::Request& request, std::string_view path) {
  auto& headers = request.head.headers;
  auto admitted = state_.gate->admit(http::find_header(headers, "authorization"), http::find_header(headers, "x-api-key"),
                                     std::chrono::system_clock::now());
  const auto refuse = [&](const auth::Refusal& refusal) {
    auto answer = refusal_answer(refusal.status, refusal_code(refusal), refusal.message, shape_for(state_.config, path));
    if (refusal.retry_after_secs) answer.headers.emplace_back("retry-after", std::to_string(*refusal.retry_after_secs));
    return std::unexpected(std::move(answer));
  };
  // A flood of refused requests writes one line per interval, whatever their key.
  const auto note_refusal = [&] {
    // note gives a count only when a line is due, and nothing in between.
    if (auto count = key_refusals_.note(std::chrono::steady_clock::now()))
      log::warn(log::kServer,
                "Refused {} request(s) for their access key (missing, unknown, revoked, expired, over its limits "
                "or a model it may not use) since the last such line",
                *count);
  };
  if (!admitted) {
    note_refusal();
    return refuse(admitted.error());
  }
  // The key is Varnhold's own: no upstream sees it, nor the client's provider key.
  std::erase_if(headers, [](const auto& field) { return field.first == "authorization" || field.first == "x-api-key"; });
  const auto content_type = http::find_header(headers, "content-type");
  if (!request.body.empty() && content_type && is_json_media_type(*content_type)) {
    if (auto model = wire::model_of(request.body)) {
      // The last argument tells the gate whether the model asked for is the configured local one.
      if (auto allowed = state_.gate->allow_model(*admitted, *model, *model == state_.config.llm.model); !allowed) {
        note_refusal();
        return refuse(allowed.error());
      }
    }
  }
  return std::move(*admitted);
}

boost::asio::awaitable<http::Response> Routes::route(http::Request& request, const std::string& request_id) {
  const std::string_view path = path_of(request.head.target);
  // Stays empty when there is no gate or the path is outside "/v1/"; through then records no key.
  std::optional<auth::Principal> principal;
  if (state_.gate && path.starts_with("/v1/")) {
    auto admitted = admit(request, path);
    if (!admitted) co_return std::move(admitted.error());
    principal = std::move(*admitted);
  }
  if (path == kChatPath) co_return co_await through(chat_door, ledger::Api::chat, request, request_id, principal);
  // With the setting off this falls through to is_forwarded, which accepts both paths;
  // "/v1/responses" below works the same way.
  if ((path == kMessagesPath || path == kCountTokensPath) && state_.config.routing.route_messages)
    co_return co_await through(messages_door, ledger::Api::messages, request, request_id, principal);
  if (path == "/health") co_return json_response(200, health_body());
  if (path == "/v1/models") co_return json_response(200, build_models_list(state_.config));
  if (path.starts_with("/v1/models/")) {
    // "/v1/models/" has 11 characters, so "/v1/models/abc" gives "abc". An id may itself contain
    // slashes.
    const std::string_view id = path.substr(11);
    if (auto model = model_document(state_.config, id)) co_return json_response(200, std::move(*model));
    co_return json_response(404, openai_error_document("model_not_found",
                                                       "The model '" + std::string(id) + "' does not exist",
                                                       "invalid_request_error"));
  }
  if (path == "/v1/responses" && state_.config.routing.route_responses)
    co_return co_await through(responses_door, ledger::Api::responses, request, request_id, principal);
  if (is_forwarded(path)) {
    // The path sent upstream is the base path plus this one: it must not climb out of the base.
    if (auto confined = confine_path(path); !confined)
      co_return json_response(400, openai_error_document("invalid_path", "Path refused: " + confined.error(),
                                                         "invalid_request_error"));
    co_return co_await through(forward_door, ledger::Api::forward, request, request_id, principal);
  }
  if (is_observability(path)) co_return co_await observability(request, path);
  co_return not_found();
}

boost::asio::awaitable<http::Response> Routes::through(Door door, ledger::Api api, http::Request& request,
                                                       const std::string& request_id,
                                                       std::optional<auth::Principal> principal) {
  // The request's clock starts here, after the key check, so the time spent in admit is not part
  // of it.
  RequestRecord record(state_.observers, request_id, api);
  std::shared_ptr<CacheCall> cache;
  if (state_.cache) {
    // Reads the key's name while `principal` still holds it; admitted_under below moves it away.
    cache = CacheCall::for_request(state_, api, request, principal ? std::string_view(principal->name) : "");
    record.cache_with(cache);
  }
  if (principal) record.admitted_under(state_.gate, std::move(*principal));
  http::Response response;
  try {
    // A door that relays moves `record` into the response it returns, so from here on the record
    // may be inactive.
    response = co_await door(state_, request, record);
  } catch (...) {
    // Counted before the exception goes on to handle, which no longer has the record. If a relay
    // took the record over, or it was counted already, this does nothing.
    record.finish(500);  // what the client gets instead
    throw;
  }
  // Runs before the reason header is added, so the response the cache call sees does not carry it.
  if (cache) cache->finish(response);
  // A routed answer names the rule that decided its route next to the route.
  if (!record.rule().empty() && http::find_header(response.headers, "x-varnhold-route"))
    response.headers.emplace_back("x-varnhold-route-reason", std::string(record.rule()));
  // A relayed answer took the record over; a whole one ends here.
  if (record.active()) {
    // An answer that was ready when the client had already left counts as cancelled, not under its
    // status.
    if (request.gone->gone())
      record.cancelled();
    else
      record.finish(response.status);
  }
  co_return response;
}

boost::asio::awaitable<http::Response> Routes::observability(const http::Request& request, std::string_view path) {
  // The peer is checked first, so one that is not allowed gets 403 whether or not metrics are
  // enabled.
  if (!observe::observability_allowed(request.peer, observability_allow_)) co_return plain(403, "Forbidden");
  if (path == "/stats") {
    const std::uint64_t processed = state_.requests_processed->value();
    const Observers& o = *state_.observers;
    const LedgerStatus ledger{o.ledger ? o.ledger->dropped_rows() : 0, o.ledger && o.ledger->usable()};
    const health::Snapshot local_model = state_.local_health->snapshot();
    // These optionals are passed below as pointers, null when the feature is off. They are locals
    // of this coroutine and outlive the read that uses them.
    std::optional<std::vector<auth::KeyStats>> keys;
    if (state_.gate) keys = state_.gate->stats();
    std::optional<image::EngineCounters> images;
    if (state_.images) images = state_.images->counters();  // zeros before the first image
    std::optional<std::string> cache;
    if (state_.cache) cache = cache::stats_json(state_.config.cache.mode, state_.cache->counters());
    co_return json_response(200, state_.stats->read([&](const Stats& s) {
      return stats_document(state_.config, processed, s, ledger, &local_model, keys ? &*keys : nullptr,
                            cache ? &*cache : nullptr, images ? &*images : nullptr);
    }));
  }
  const metrics::Metrics& metrics = state_.observers->metrics;
  // Comes before the method check: with metrics off, a POST gets 404 like an unknown path, not
  // 405.
  if (path == "/metrics" && !metrics.enabled()) co_return not_found();
  if (request.head.method != "GET" && request.head.method != "HEAD") {
    auto refused = plain(405, "Method Not Allowed");
    refused.headers.emplace_back("allow", "GET, HEAD");
    co_return refused;
  }
  if (path == "/metrics") {
    http::Response response;
    response.headers.emplace_back("content-type", metrics::kContentType);
    response.headers.emplace_back("cache-control", "no-store");
    // Read from the pools when asked rather than counted on every request.
    state_.observers->metrics.set(metrics::Gauge::IdleUpstreamConnections,
                                  static_cast<double>(state_.client->idle_connections()));
    // These gauges have to be set before render, or the text would show the values of the previous
    // request for metrics. `metrics` is a const view of the same object, so it sees them.
    const auto local = state_.local_health->snapshot();
    state_.observers->metrics.set(metrics::Gauge::LocalModelUp, local.up ? 1.0 : 0.0);
    state_.observers->metrics.set(metrics::Gauge::LocalInFlight, static_cast<double>(local.in_flight));
    response.body = metrics.render();
    // The cache keeps its counters outside the metrics object, so their text is appended, and only
    // when there is a cache.
    if (state_.cache) response.body += cache_metrics_text(state_.cache->counters());
    co_return response;
  }
  // `path` only decides where the work runs; the full target goes along because it still has the
  // query.
  co_return co_await dashboard(path, request.head.target);
}

boost::asio::awaitable<http::Response> Routes::dashboard(std::string_view path, std::string target) {
  dashboard::Answer answer;
  // The ledger's queries read the file: on a thread of their own, not the connection's.
  if (state_.observers->ledger_reads && path.starts_with("/dashboard/api/")) {
    // The coroutine owns its arguments, so the other thread reads nothing from this frame.
    // Awaiting it brings the result back to this request's executor, and an exception is rethrown
    // here and ends as handle's 500.
    answer = co_await boost::asio::co_spawn(state_.observers->ledger_reads->get_executor(),
                                            dashboard_answer(state_.observers, std::move(target)),
                                            boost::asio::use_awaitable);
  } else {
    // Other dashboard paths, and every one when there is no reading thread, are answered on the
    // connection's own executor.
    answer = co_await dashboard_answer(state_.observers, std::move(target));
  }
  http::Response response;
  response.status = answer.status;
  response.headers.emplace_back("content-type", std::move(answer.content_type));
  // Names are lowered to match the other headers set here, which are all written in lower case.
  for (auto& [name, value] : answer.headers) response.headers.emplace_back(base::ascii_lowered(name), std::move(value));
  response.body = std::move(answer.body);
  co_return response;
}

}  // namespace varnhold::proxy
