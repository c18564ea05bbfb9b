#pragma once
// URL pieces the proxy needs, read with Boost.URL: where to connect, and a form safe to
// show. Credentials in the user information never leave through these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Every form in which `url`'s user information may show in a text: as written, its user and its
// password, each also percent-decoded. Read the same way as redact_url, so text that is not a
// URL gives its would-be user information too. Empty when there is none.
std::vector<std::string> userinfo_forms(std::string_view url);

}  // namespace varnhold::base
