/*
 * Parses address blocks into a canonical form and tests addresses against them. Parsing clears
 * every bit past the prefix, so two spellings of one block compare equal, and matching looks only
 * at the prefix bits.
 */
#include "observe/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace varnhold::observe {

namespace {

// Whole bytes first, then the leading bits of the byte the prefix ends in.
bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix_length) noexcept {
  // For a /32 all 4 bytes are whole and `rest` is 0, so the function returns before reading a
  // fifth byte that an IPv4 address does not have.
  const unsigned whole = prefix_length / 8;
  if (!std::equal(a, a + whole, b)) return false;
  const unsigned rest = prefix_length % 8;
  if (rest == 0) return true;
  // For a /20, `rest` is 4 and the mask is 0xF0.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

bool Cidr::contains(bool address_v4, const std::uint8_t* address) const noexcept {
  return address_v4 == v4 && prefix_matches(bytes.data(), address, prefix_length);
}

std::optional<Cidr> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  // inet_pton wants a terminated string; addresses are short.
  const std::string address(text.substr(0, slash));
  Cidr block;
  unsigned max_length = 32;
  if (inet_pton(AF_INET, address.c_str(), block.bytes.data()) == 1) {
    block.v4 = true;
  } else if (inet_pton(AF_INET6, address.c_str(), block.bytes.data()) == 1) {
    block.v4 = false;
    max_length = 128;
  } else {
    return std::nullopt;
  }

  unsigned length = max_length;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // At most three digits get here, so the number cannot overflow.
    std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (length > max_length) return std::nullopt;
  }

  if (!block.v4 && length >= 96 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), block.bytes.begin())) {
    std::copy_n(block.bytes.begin() + 12, 4, block.bytes.begin());
    block.v4 = true;
    length -= 96;
  }
  block.prefix_length = static_cast<std::uint8_t>(length);

  const unsigned size = block.v4 ? 4 : 16;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned first_bit = i * 8;
    if (i >= size || first_bit >= length) {
      block.bytes[i] = 0;
    } else if (length - first_bit < 8) {
      block.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (length - first_bit)));
    }
  }
  return block;
}

}  // namespace varnhold::observe
