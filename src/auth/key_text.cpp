/*
 * Creates new access keys and picks the presented key out of a request's headers. A new key is
 * random bytes written in base62 behind a fixed prefix, and that same prefix later decides between
 * two headers that both carry a token. Picking a token does not validate it, and the result points
 * into the caller's header text, which must outlive it.
 */
#include "auth/key_text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace varnhold::auth {

namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The prefix must be given in lower case, since only s is folded.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string base62(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> number{};
  std::copy(bytes.begin(), bytes.end(), number.begin());
  std::string out(kKeyDigits, '0');
  // Each pass divides the number by 62 in place and yields its lowest digit, so the text fills
  // from the right: 125 gives '1', then 2 remains and gives '2', then zeros.
  for (std::size_t pos = kKeyDigits; pos-- > 0;) {
    unsigned remainder = 0;  // long division of the whole number by 62
    for (auto& byte : number) {
      const unsigned value = remainder * 256 + byte;
      // The quotient fits a byte: the remainder is at most 61, and (61 * 256 + 255) / 62 is 255.
      byte = static_cast<std::uint8_t>(value / 62);
      remainder = value % 62;
    }
    out[pos] = kDigits[remainder];
  }
  return out;
}

std::expected<std::string, std::string> new_key() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what is filled.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string key(kKeyPrefix);
  key += base62(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return key;
}

Presented presented_key(std::optional<std::string_view> authorization,
                        std::optional<std::string_view> x_api_key) noexcept {
  bool oversized = false;
  std::string_view bearer, api_key;
  if (authorization) {
    if (authorization->size() > kMaxKeyHeader) {
      oversized = true;
    } else if (const auto value = trim(*authorization); starts_with_ignoring_case(value, "bearer ")) {
      bearer = trim(value.substr(7));
    }
  }
  if (x_api_key) {
    if (x_api_key->size() > kMaxKeyHeader)
      oversized = true;
    else
      api_key = trim(*x_api_key);
  }
  // Comes before any token is considered, so an oversized header refuses the request even when the
  // other one holds a usable key.
  if (oversized) return {Presented::Kind::Oversized, {}};
  const auto ours = [](std::string_view token) { return token.starts_with(kKeyPrefix); };
  if (ours(bearer)) return {Presented::Kind::Key, bearer};
  if (ours(api_key)) return {Presented::Kind::Key, api_key};
  if (!bearer.empty()) return {Presented::Kind::Key, bearer};
  if (!api_key.empty()) return {Presented::Kind::Key, api_key};
  return {};
}

}  // namespace varnhold::auth
