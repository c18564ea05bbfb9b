/*
 * Decides which origins may read responses and writes the matching headers. apply works from the
 * request's origin and a wildcard flag computed once at construction; preflight builds its answer
 * and then passes it through apply, so both follow the same rule.
 */
#include "http/cors.hpp"

#include <algorithm>

namespace varnhold::http {

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    // What follows the host must be a colon and one to five digits: ":8080" passes, while
    // "localhost.example" leaves ".example" and is refused.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins) : allowed_(std::move(allowed_origins)) {
  any_ = std::find(allowed_.begin(), allowed_.end(), "*") != allowed_.end();
}

void CorsPolicy::apply(const Headers& request_headers, Headers& response_headers) const {
  if (any_) {
    response_headers.emplace_back("access-control-allow-origin", "*");
    return;
  }
  auto origin = find_header(request_headers, "origin");
  // Without an origin header no header is added.
  if (!origin) return;
  if (is_loopback_origin(*origin) || std::find(allowed_.begin(), allowed_.end(), *origin) != allowed_.end()) {
    response_headers.emplace_back("access-control-allow-origin", std::string(*origin));
    // The answer now depends on the origin, so caches must not reuse it for another one.
    response_headers.emplace_back("vary", "origin");
  }
}

Response CorsPolicy::preflight(const Headers& request_headers) const {
  Response response;
  response.status = 200;
  response.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
  response.headers.emplace_back("access-control-allow-headers", "*");
  apply(request_headers, response.headers);
  return response;
}

}  // namespace varnhold::http
