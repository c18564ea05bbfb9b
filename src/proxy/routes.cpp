#include "proxy/routes.hpp"

#include "log/log.hpp"
#include "proxy/chat_common.hpp"
#include "proxy/chat_handler.hpp"
#include "proxy/documents.hpp"
#include "wire/json_io.hpp"

#include <algorithm>

namespace varnhold::proxy {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

http::Response plain(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

http::Response error_response(const Error& error) { return json_response(error.status(), error.json_body()); }

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  return iequals(subtype, "json") || (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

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
    response = plain(500, "Internal Server Error");
  }
  cors_.apply(request.head.headers, response.headers);
  co_return response;
}

boost::asio::awaitable<http::Response> Routes::route(http::Request& request) {
  const std::string_view path = path_of(request.head.target);
  if (path == kChatPath) co_return co_await chat(request);
  if (path == "/health") co_return json_response(200, std::string(kHealthBody));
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

boost::asio::awaitable<http::Response> Routes::chat(http::Request& request) {
  auto content_type = http::find_header(request.head.headers, "content-type");
  if (!content_type || !is_json_media_type(*content_type))
    co_return plain(415, "Expected request with `Content-Type: application/json`");
  if (request.body_too_large) co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  auto parsed = wire::read_chat_request(request.body);
  if (!parsed) {
    const unsigned status = parsed.error().kind == wire::ReadError::Kind::Syntax ? 400 : 422;
    co_return plain(status, wire::refusal_text(parsed.error()));
  }
  auto result = co_await chat_completions_handler(state_, request, *parsed);
  if (!result) co_return error_response(result.error());
  co_return std::move(*result);
}

}  // namespace varnhold::proxy
