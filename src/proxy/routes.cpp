#include "proxy/routes.hpp"

#include "log/log.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/documents.hpp"
#include "proxy/exchange.hpp"
#include "proxy/forward_door.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Paths under "/v1/" that Varnhold does not answer itself are forwarded.
bool is_forwarded(std::string_view path) {
  return path.starts_with("/v1/") && path != kChatPath && path != "/v1/models" && !path.starts_with("/v1/models/");
}

}  // namespace

Routes::Routes(State state) : state_(std::move(state)), cors_(state_.config.server.cors_allowed_origins) {}

std::size_t Routes::body_limit(const http::RequestHead& head) const {
  if (head.method == "OPTIONS") return 0;
  const std::string_view path = path_of(head.target);
  if (path == kChatPath) return kChatBodyLimit;
  if (is_forwarded(path)) return forward_body_limit(state_.config, head);
  return 0;
}

boost::asio::awaitable<http::Response> Routes::handle(http::Request request) {
  if (request.head.method == "OPTIONS") co_return cors_.preflight(request.head.headers);
  http::Response response;
  try {
    response = co_await route(request);
  } catch (const std::exception& e) {
    log::error(log::kServer, "Request failed: {}", e.what());
    response.status = 500;
    response.headers = {{"content-type", "text/plain; charset=utf-8"}};
    response.body = "Internal Server Error";
  }
  cors_.apply(request.head.headers, response.headers);
  co_return response;
}

boost::asio::awaitable<http::Response> Routes::route(http::Request& request) {
  const std::string_view path = path_of(request.head.target);
  if (path == kChatPath) co_return co_await chat_door(state_, request);
  if (path == "/health") co_return json_response(200, health_body());
  if (path == "/v1/models") co_return json_response(200, build_models_list(state_.config));
  if (path.starts_with("/v1/models/")) {
    const std::string_view id = path.substr(11);
    if (auto model = model_document(state_.config, id)) co_return json_response(200, std::move(*model));
    co_return json_response(404, openai_error_document("model_not_found",
                                                       "The model '" + std::string(id) + "' does not exist",
                                                       "invalid_request_error"));
  }
  if (is_forwarded(path)) co_return co_await forward_door(state_, request);
  if (path == "/stats") {
    const std::uint64_t processed = state_.requests_processed->value();
    co_return json_response(200, state_.stats->read([&](const Stats& s) {
      return stats_document(state_.config, processed, s);
    }));
  }
  http::Response not_found;
  not_found.status = 404;
  co_return not_found;
}

}  // namespace varnhold::proxy
