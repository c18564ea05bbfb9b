#pragma once
// SHA-256 from OpenSSL's libcrypto, loaded by the first digest rather than linked: an idle proxy
// (no access keys, no response cache) does not map it. Thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varnhold::base {

using Sha256 = std::array<std::uint8_t, 32>;

// Loads libcrypto once; the error says why it cannot be had. Callers that must digest check it
// when they start, so that a digest later cannot fail.
std::expected<void, std::string> load_sha256();

// The digest of the concatenation of `parts`. libcrypto must have loaded (load_sha256).
Sha256 sha256(std::initializer_list<std::string_view> parts);
inline Sha256 sha256(std::string_view text) { return sha256({text}); }

// True when the two are byte for byte the same, in a time that depends on their length only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace varnhold::base
