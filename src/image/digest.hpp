// The cache key of an image: a 128-bit XXH3 digest of its bytes, seeded per process and per
// settings, with the byte count beside it.
//
// Why not SHA-256 alone: a repeated 1 MB screenshot must cost well under 50 us, and SHA-256 runs
// at about 2 GB/s (0.5 ms per MB) while XXH3 runs at memory speed (about 30 GB/s with AVX2, picked
// at run time by libxxhash's dispatcher). The seed is drawn from the system's random source when
// the process starts and never leaves it, so outside input cannot aim at a collision; an accidental
// one among the few thousand entries a 64 MB cache holds is below 2^-100.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace varnhold::image {

struct Digest {
  std::uint64_t low = 0, high = 0, length = 0;
  bool operator==(const Digest&) const = default;
};

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d.low ^ d.length); }
};

// A seed unique to this process, mixed with `context` (e.g. a fingerprint of the settings).
std::uint64_t digest_seed(std::string_view context);

Digest digest_of(std::string_view bytes, std::uint64_t seed);

}  // namespace varnhold::image
