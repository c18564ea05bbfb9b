#pragma once
// The run of bytes a JSON string holds as they are, found eight bytes at a time: the JSON
// readers step over (or copy) it at once instead of byte by byte. Header-only, no I/O.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnhold::base {

// Bytes at the start of [p, end) that are neither '"', '\\' nor a control byte (< 0x20).
inline std::size_t plain_json_string_run(const char* p, const char* end) {
  const char* const start = p;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t slash = word ^ (kOnes * '\\');
      // Each term flags its lowest matching byte exactly (a borrow only reaches bytes above
      // it), so the lowest flag of the three is the first byte that ends the run.
      const std::uint64_t hits =
          (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((word - kOnes * 0x20) & ~word)) & kHigh;
      if (hits != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      p += 8;
    }
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return static_cast<std::size_t>(p - start);
}

}  // namespace varnhold::base
