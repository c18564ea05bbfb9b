#pragma once
// The cross-origin policy applied to every route. By default only loopback origins
// (http or https on localhost, 127.0.0.1 or [::1], any port) are allowed, so that an
// arbitrary web page cannot drive the proxy and spend the credentials it adds itself;
// server.cors_allowed_origins widens the list, and "*" allows every origin.

#include "http/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace varnhold::http {

bool is_loopback_origin(std::string_view origin);

class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> allowed_origins);

  // Adds the allow-origin header (and "vary: origin" when the origin is echoed) to a response.
  void apply(const Headers& request_headers, Headers& response_headers) const;
  // The layer's own answer to an OPTIONS request.
  Response preflight(const Headers& request_headers) const;

 private:
  bool any_ = false;
  std::vector<std::string> allowed_;
};

}  // namespace varnhold::http
