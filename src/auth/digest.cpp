/*
 * Passes hashing and comparison to the base library, viewing each 32-byte digest as characters
 * because the constant-time comparison takes string views.
 */
#include "auth/digest.hpp"

#include "base/sha256.hpp"

namespace varnhold::auth {

Digest sha256(std::string_view text) noexcept { return base::sha256(text); }

bool same_digest(const Digest& a, const Digest& b) noexcept {
  return base::constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                   std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace varnhold::auth
