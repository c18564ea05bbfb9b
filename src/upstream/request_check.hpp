#pragma once
// Checks of what a request would put on the wire, and hiding of URL credentials in texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace varnhold::upstream::detail {

// Whether `headers` has a field named `lower_name`, compared without regard to case.
bool has_header(const Headers& headers, std::string_view lower_name);

// An RFC 9110 token (the characters a header name may hold).
bool is_token(std::string_view text);

// Refuses header names that are not tokens, header values with CR, LF or NUL,
// and URLs libcurl cannot parse. Messages name no value.
std::expected<void, Error> check_request(const Request& request);
// The header part of check_request, for URLs already known to parse.
std::expected<void, Error> check_headers(const Headers& headers);

// Where a plain http:// request goes, taken from its URL as libcurl reads it.
struct PlainTarget {
  std::string host;        // name or address; an IPv6 address without brackets
  std::string port;        // decimal
  std::string host_field;  // the Host header's value: the port only when it is not 80
  std::string path;        // request target: path and query
  std::string authority;   // "host:port", naming the connection pool

  bool operator==(const PlainTarget&) const = default;
};

// Null when the URL is not a plain http:// URL without user info (libcurl sends those).
// Common URLs ("http://host[:port][/path][?query]" with nothing a parser would rewrite) are
// split without libcurl, so that a setup with plain upstreams only never loads it; the rest
// as libcurl reads them.
std::optional<PlainTarget> plain_target(const std::string& url);
// The two ways, apart: null from simple_plain_target means "ask libcurl".
std::optional<PlainTarget> simple_plain_target(std::string_view url);
std::optional<PlainTarget> curl_plain_target(const std::string& url);

// `text` with every piece of `url`'s user info (user, password, both) replaced by "***".
std::string hide_userinfo(std::string text, std::string_view url);

}  // namespace varnhold::upstream::detail
