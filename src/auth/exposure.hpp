#pragma once
// The start-up rule against an open relay: a service reachable from other machines that holds
// upstream credentials must either check access keys or be told that this is on purpose.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace varnhold::auth {

// True when the host of `bind` ("host:port", "[v6]:port" or a bare host) is loopback only:
// 127.0.0.0/8, ::1 (also IPv4-mapped 127/8) or the name localhost. Everything else,
// 0.0.0.0 and :: included, is reachable from other machines.
bool is_loopback_bind(std::string_view bind);

// Nothing to say, a warning line for `auth.mode: open`, or the error text (without "Error: ")
// that stops start-up.
std::expected<std::optional<std::string>, std::string> check_exposure(const config::Config& config);

}  // namespace varnhold::auth
