#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varnhold::intent {

// Finds which of a fixed list of keywords comes first in list order among those occurring anywhere in a
// text, in one pass over the text. Built once; read-only afterwards, so it may be shared between threads.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::vector<std::string_view> keywords);

  // Index (into the constructor's list) of the earliest-listed keyword that occurs in `text`, if any.
  std::optional<std::size_t> first_listed_match(std::string_view text) const;

 private:
  // The first `Length` bytes at `at`, the first one lowest.
  template <std::size_t Length>
  static std::uint32_t window(const unsigned char* at) {
    std::uint32_t w = at[0];
    if constexpr (Length > 1) w |= std::uint32_t{at[1]} << 8;
    if constexpr (Length > 2) w |= std::uint32_t{at[2]} << 16;
    return w;
  }
  static std::size_t hash_window(std::uint32_t window) { return (window ^ window >> 9) & 0xFFFF; }
  std::size_t prefix_hash(const unsigned char* at) const;
  bool may_start_keyword(std::size_t hash) const { return prefixes_[hash / 64] >> (hash % 64) & 1; }
  // first_listed_match for a prefix of `Length` bytes: each position costs a few loads and one
  // bit test, independent of the one before.
  template <std::size_t Length>
  std::size_t scan(const unsigned char* text, std::size_t size) const;

  std::vector<std::string_view> keywords_;
  // For each first byte, the indices of the keywords starting with it, ascending.
  std::array<std::vector<std::uint16_t>, 256> by_first_byte_;
  // Bytes every keyword has at least of (at most 3), and a bit per hash of the keywords' first that many
  // bytes: most text positions are ruled out by one bit test.
  std::size_t prefix_length_ = 0;
  std::array<std::uint64_t, 65536 / 64> prefixes_{};
};

}  // namespace varnhold::intent
