/*
 * Chooses the id of a request: a client value that passes the length and character check is copied
 * unchanged, otherwise one 64-bit draw from the calling thread's generator is written out as hex.
 */
#include "observe/request_id.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

namespace varnhold::observe {

namespace {

bool usable(std::string_view value) {
  return !value.empty() && value.size() <= kMaxClientRequestId &&
         std::ranges::all_of(value, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// splitmix64: one add and three multiply-xorshift steps per id; every 64-bit state is
// visited once before any repeats.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::string request_id_for(std::optional<std::string_view> client_value) {
  if (client_value && usable(*client_value)) return std::string(*client_value);
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = next_random();
  std::string id(16, '0');
  // Filled from the last digit backwards, four bits at a time, so high zeros stay: bits of 0x2F
  // give fourteen zeros and then "2f".
  for (auto it = id.rbegin(); it != id.rend(); ++it, bits >>= 4) *it = kHex[bits & 0xF];
  return id;
}

}  // namespace varnhold::observe
