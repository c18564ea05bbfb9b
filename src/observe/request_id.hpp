#pragma once
// The id that ties together the log lines, the ledger row and the answer of one request.

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::observe {

// Longest client-supplied id kept as it is.
inline constexpr std::size_t kMaxClientRequestId = 128;

// The client's `x-request-id` when it is 1 to 128 visible ASCII characters (0x21 to 0x7E);
// otherwise (absent, empty, too long, blanks, control or non-ASCII bytes) a new id of 16
// lower-case hex digits. New ids come from a per-thread generator: unique enough to tell
// requests apart, not secret.
std::string request_id_for(std::optional<std::string_view> client_value);

}  // namespace varnhold::observe
