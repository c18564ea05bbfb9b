#pragma once
// URL pieces the proxy needs, read with Boost.URL: where to connect, and a form safe to
// show. Credentials in the user information never leave through these.

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::base {

struct UrlParts {
  std::string scheme;  // lower case, e.g. "https"
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::string port;    // as written; empty when the URL names none
  bool has_userinfo = false;
};

// The parts of an absolute URL ("scheme://authority/..."), or nullopt when it is not one.
std::optional<UrlParts> split_url(std::string_view url);

// "https://user:secret@host/v1" -> "https://***@host/v1"; URLs without user information come
// back unchanged. Text that is not a URL but holds an "@" before its first "/", "?" or "#"
// after the scheme is hidden the same way, so a malformed URL cannot leak either.
std::string redact_url(std::string_view url);

}  // namespace varnhold::base
