#pragma once
// An address block written as "10.0.0.0/8" or "fd00::/8". Parsed once at start-up;
// a plain value, compared against peer addresses by the access rule.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnhold::observe {

struct Cidr {
  bool v4 = true;
  // The network address with the bits past the prefix cleared; IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t prefix_length = 0;  // up to 32 for IPv4, 128 for IPv6

  // `address` holds 4 bytes (IPv4) or 16 (IPv6); a block only holds addresses of its own family.
  bool contains(bool address_v4, const std::uint8_t* address) const noexcept;

  bool operator==(const Cidr&) const = default;
};

// "a.b.c.d/n" (n 0..32) or "v6/n" (n 0..128); without "/n" a single address. Host bits
// past the prefix are cleared ("192.168.1.7/24" is 192.168.1.0/24). An IPv4-mapped IPv6
// block ("::ffff:10.0.0.0/104") becomes the IPv4 block it maps. Anything else: nullopt.
std::optional<Cidr> parse_cidr(std::string_view text);

}  // namespace varnhold::observe
