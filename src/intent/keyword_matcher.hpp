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
  std::vector<std::string_view> keywords_;
  // For each first byte, the indices of the keywords starting with it, ascending.
  std::array<std::vector<std::uint16_t>, 256> by_first_byte_;
  // A bit per pair of bytes that some keyword starts with; most text positions are ruled out by it alone.
  std::array<std::uint64_t, 65536 / 64> starts_;
  bool has_single_byte_keyword_ = false;
};

}  // namespace varnhold::intent
