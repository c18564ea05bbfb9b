/*
 * Hashes image bytes with XXH3 from a seed that joins the process's random number with the
 * caller's context, so a digest means nothing in another process.
 */
#include "image/digest.hpp"

#include <xxh_x86dispatch.h>

#include <random>

namespace varnhold::image {
namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    // One draw fills the upper 32 bits, the other the lower.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

std::uint64_t digest_seed(std::string_view context) {
  return XXH3_64bits_withSeed_dispatch(context.data(), context.size(), process_seed());
}

Digest digest_of(std::string_view bytes, std::uint64_t seed) {
  const XXH128_hash_t h = XXH3_128bits_withSeed_dispatch(bytes.data(), bytes.size(), seed);
  return Digest{.low = h.low64, .high = h.high64, .length = bytes.size()};
}

}  // namespace varnhold::image
