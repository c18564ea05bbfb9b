#pragma once
// The rule that keeps a forwarded path under its upstream's base: the path sent is the base
// path plus the received path after "/v1", so nothing in the received path may climb out of
// it or be read as a separator by a server that decodes it. Pure.

#include <expected>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// Nothing when `path` (the request target's path, without its query) may be forwarded; else
// why not. Refused: dot segments (".", "..", also percent-encoded, any case, mixed), encoded
// slashes and backslashes ("%2f", "%5c"), a literal backslash, and empty segments ("//").
std::expected<void, std::string> confine_path(std::string_view path);

}  // namespace varnhold::proxy
