#pragma once
// Checks of what a request would put on the wire, and hiding of URL credentials in texts.

#include <expected>
#include <string>
#include <string_view>

#include "client/http_client.hpp"

namespace varnhold::client::detail {

// An RFC 9110 token (the characters a header name may hold).
bool is_token(std::string_view text);

// Refuses header names that are not tokens, header values with CR, LF or NUL,
// and URLs libcurl cannot parse. Messages name no value.
std::expected<void, Error> check_request(const Request& request);

// `text` with every piece of `url`'s user info (user, password, both) replaced by "***".
std::string hide_userinfo(std::string text, std::string_view url);

}  // namespace varnhold::client::detail
