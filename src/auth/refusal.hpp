#pragma once
// Why the gate turns a request away: the HTTP status, a fixed message (no allocation on the
// refusal path) and, for 429, when to ask again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnhold::auth {

enum class RefusalKind { Missing, Unknown, Expired, Revoked, ModelNotAllowed, RateLimited, TokensSpent };

struct Refusal {
  RefusalKind kind;
  unsigned status;           // 401, 403 or 429
  std::string_view message;  // static text, safe to show the client; never holds the key
  std::optional<std::uint64_t> retry_after_secs;  // 429 only: the `retry-after` value

  bool operator==(const Refusal&) const = default;
};

// The refusal of `kind`, with `retry_after_secs` for the 429 kinds.
Refusal make_refusal(RefusalKind kind, std::optional<std::uint64_t> retry_after_secs = std::nullopt) noexcept;

}  // namespace varnhold::auth
