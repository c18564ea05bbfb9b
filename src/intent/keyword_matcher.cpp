/*
 * Finds the smallest list index among the keywords occurring in a text. The constructor files
 * non-empty keywords under their first byte and sets a bit for the hash of their prefix; the scan
 * tests that bit at a position and compares whole keywords where it is set. A hash collision costs
 * a comparison but cannot give a false match.
 */
#include "intent/keyword_matcher.hpp"

#include <algorithm>

namespace varnhold::intent {

KeywordMatcher::KeywordMatcher(std::vector<std::string_view> keywords) : keywords_(std::move(keywords)) {
  // The shortest keyword sets the length for the whole list, so every keyword has that many bytes
  // to hash.
  prefix_length_ = 3;
  for (const std::string_view keyword : keywords_) prefix_length_ = std::min(prefix_length_, keyword.size());
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    const std::string_view keyword = keywords_[i];
    if (keyword.empty()) continue;
    // Indices are stored in 16 bits, so the list must stay within 65,536 keywords.
    by_first_byte_[static_cast<unsigned char>(keyword.front())].push_back(static_cast<std::uint16_t>(i));
    const std::size_t hash = prefix_hash(reinterpret_cast<const unsigned char*>(keyword.data()));
    prefixes_[hash / 64] |= std::uint64_t{1} << (hash % 64);
  }
}

std::size_t KeywordMatcher::prefix_hash(const unsigned char* at) const {
  switch (prefix_length_) {
    case 1:
      return hash_window(window<1>(at));
    case 2:
      return hash_window(window<2>(at));
    default:
      return hash_window(window<3>(at));
  }
}

template <std::size_t Length>
std::size_t KeywordMatcher::scan(const unsigned char* text, std::size_t size) const {
  std::size_t best = keywords_.size();
  // Needs size >= Length, which the caller checks: 10 bytes and Length 3 give starts 0 to 7.
  const unsigned char* const stop = text + size - (Length - 1);  // one past the last start
  for (const unsigned char* p = text; p < stop; ++p) {
    if (!may_start_keyword(hash_window(window<Length>(p)))) continue;
    const std::size_t at = static_cast<std::size_t>(p - text);
    // Only keywords listed before the best match so far can still change the answer.
    for (const std::uint16_t index : by_first_byte_[text[at]]) {
      if (index >= best) break;
      const std::string_view keyword = keywords_[index];
      if (keyword.size() > size - at) continue;
      // Starts at 1 since the first byte already matched by the choice of list.
      std::size_t i = 1;
      while (i < keyword.size() && static_cast<unsigned char>(keyword[i]) == text[at + i]) ++i;
      if (i == keyword.size()) {
        best = index;
        break;
      }
    }
    // Nothing is listed before index 0, so the rest of the text cannot matter.
    if (best == 0) break;
  }
  return best;
}

std::optional<std::size_t> KeywordMatcher::first_listed_match(std::string_view text) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (prefix_length_ == 0 || text.size() < prefix_length_) {
    // Only an empty keyword can occur; the earliest listed one wins.
    for (std::size_t i = 0; i < keywords_.size(); ++i)
      if (keywords_[i].empty()) return i;
    return std::nullopt;
  }
  std::size_t best;
  switch (prefix_length_) {
    case 1:
      best = scan<1>(bytes, text.size());
      break;
    case 2:
      best = scan<2>(bytes, text.size());
      break;
    default:
      best = scan<3>(bytes, text.size());
      break;
  }
  if (best == keywords_.size()) return std::nullopt;
  return best;
}

}  // namespace varnhold::intent
