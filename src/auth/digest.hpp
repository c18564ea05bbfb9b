#pragma once
// SHA-256 digests of access keys: the only form in which a key is kept or compared.

#include <array>
#include <cstdint>
#include <string_view>

namespace varnhold::auth {

using Digest = std::array<std::uint8_t, 32>;

// Hashes into the returned value; no heap allocation.
Digest sha256(std::string_view text) noexcept;

// Compares all 32 bytes whatever they hold, so the time taken says nothing
// about how long a matching prefix was.
bool same_digest(const Digest& a, const Digest& b) noexcept;

}  // namespace varnhold::auth
