#pragma once
// The few network questions init and doctor ask, each bounded in time: an HTTP GET (libcurl's
// easy interface), a connection with its TLS handshake, and whether an address can be bound.
// Safe to call from several threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::setup {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// What went wrong before an answer came, with a sentence for the user.
struct NetError {
  enum class Kind { Resolve, Connect, Tls, Timeout, Other };
  Kind kind = Kind::Other;
  std::string message;
};

struct GetRequest {
  std::string url;
  std::vector<std::string> headers;  // "name: value"; may hold a credential, never shown
  std::chrono::milliseconds timeout{3000};
  bool direct = false;               // true: never through an HTTP proxy from the environment
  std::size_t max_body = 1 << 20;    // bytes kept of the answer's body
};

std::expected<HttpAnswer, NetError> http_get(const GetRequest& request);

// Resolves the URL's host, connects and, for https, completes the TLS handshake.
std::expected<void, NetError> connect_only(std::string_view url, std::chrono::milliseconds timeout);

// Whether "a.b.c.d:port" or "[v6]:port" can be bound now (with SO_REUSEADDR, as the server
// binds); the error names why not (e.g. "Address already in use").
std::expected<void, std::string> try_bind(std::string_view bind);

// Whether `bind` names a loopback address (127.0.0.0/8, ::1); an address that does not parse
// counts as not loopback.
bool is_loopback_bind(std::string_view bind);

}  // namespace varnhold::setup
