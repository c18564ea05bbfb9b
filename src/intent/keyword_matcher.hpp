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
  std::size_t prefix_hash(const char* at) const;
  static std::size_t hash_window(std::uint32_t window) { return (window ^ window >> 9) & 0xFFFF; }

  std::vector<std::string_view> keywords_;
  // For each first byte, the indices of the keywords starting with it, ascending.
  std::array<std::vector<std::uint16_t>, 256> by_first_byte_;
  // Bytes every keyword has at least of (at most 3), and a bit per hash of the keywords' first that many
  // bytes: most text positions are ruled out by one bit test.
  std::size_t prefix_length_ = 0;
  std::uint32_t window_mask_ = 0;  // the low prefix_length_ bytes
  std::array<std::uint64_t, 65536 / 64> prefixes_{};
};

}  // namespace varnhold::intent
