#pragma once
// The text of an access key: "vh-" and 32 random bytes in base62, and where a client puts it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnhold::auth {

inline constexpr std::string_view kKeyPrefix = "vh-";
// 62^43 > 2^256 > 62^42: every key has this many base62 digits after the prefix.
inline constexpr std::size_t kKeyDigits = 43;
// A header value longer than this is not looked at: it is refused as an unknown key.
inline constexpr std::size_t kMaxKeyHeader = 512;

// The 32 bytes as one big-endian number in base62 (0-9, A-Z, a-z), zero-padded to kKeyDigits.
std::string base62(std::span<const std::uint8_t, 32> bytes);

// A new key from the system's random source (getrandom); an error when it cannot be read.
std::expected<std::string, std::string> new_key();

// What the request's headers present as its access key.
struct Presented {
  enum class Kind { Missing, Oversized, Key };
  Kind kind = Kind::Missing;
  std::string_view key;  // Kind::Key only: the token, not yet checked
};

// `authorization: Bearer TOKEN` or `x-api-key: TOKEN`. When both carry a token, the one that
// starts with "vh-" wins (a client may also send an upstream credential), else the bearer
// token. A value over kMaxKeyHeader bytes in either header makes it Oversized. No allocation.
Presented presented_key(std::optional<std::string_view> authorization,
                        std::optional<std::string_view> x_api_key) noexcept;

}  // namespace varnhold::auth
