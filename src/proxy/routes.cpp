#include "proxy/routes.hpp"

#include "log/log.hpp"
#include "proxy/chat_door.hpp"
#include "proxy/documents.hpp"
#include "proxy/exchange.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Routes::Routes(State state) : state_(std::move(state)), cors_(state_.config.server.cors_allowed_origins) {}

std::size_t Routes::body_limit(const http::RequestHead& head) const {
  if (head.method == "OPTIONS") return 0;
  return path_of(head.target) == kChatPath ? kChatBodyLimit : 0;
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
