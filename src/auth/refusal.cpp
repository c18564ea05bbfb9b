/*
 * Maps each kind of refusal to its status and message: 401 when the key itself is not accepted,
 * 403 for a model it may not use, 429 for a spent limit.
 */
#include "auth/refusal.hpp"

namespace varnhold::auth {

Refusal make_refusal(RefusalKind kind, std::optional<std::uint64_t> retry_after_secs) noexcept {
  switch (kind) {
    case RefusalKind::Missing:
      return {kind, 401, "An access key is required: send it as 'authorization: Bearer vh-...' or 'x-api-key: vh-...'",
              std::nullopt};
    case RefusalKind::Unknown:
      return {kind, 401, "The access key is not valid", std::nullopt};
    case RefusalKind::Expired:
      return {kind, 401, "The access key has expired", std::nullopt};
    case RefusalKind::Revoked:
      return {kind, 401, "The access key has been revoked", std::nullopt};
    case RefusalKind::ModelNotAllowed:
      return {kind, 403, "The access key may not use this model", std::nullopt};
    case RefusalKind::RateLimited:
      // Only the two 429 kinds pass the retry time on; the others drop it even when the caller
      // gives one.
      return {kind, 429, "The access key's requests per minute are spent", retry_after_secs};
    case RefusalKind::TokensSpent:
      return {kind, 429, "The access key's tokens for today (UTC) are spent", retry_after_secs};
  }
  // Reached only by a value outside the enumerators, which is still refused.
  return {RefusalKind::Unknown, 401, "The access key is not valid", std::nullopt};
}

}  // namespace varnhold::auth
