#include "intent/keyword_matcher.hpp"

#include <algorithm>

namespace varnhold::intent {

KeywordMatcher::KeywordMatcher(std::vector<std::string_view> keywords) : keywords_(std::move(keywords)) {
  prefix_length_ = 3;
  for (const std::string_view keyword : keywords_) prefix_length_ = std::min(prefix_length_, keyword.size());
  window_mask_ = prefix_length_ == 0 ? 0 : (std::uint32_t{1} << (8 * prefix_length_)) - 1;
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    const std::string_view keyword = keywords_[i];
    if (keyword.empty()) continue;
    by_first_byte_[static_cast<unsigned char>(keyword.front())].push_back(static_cast<std::uint16_t>(i));
    const std::size_t hash = prefix_hash(keyword.data());
    prefixes_[hash / 64] |= std::uint64_t{1} << (hash % 64);
  }
}

std::size_t KeywordMatcher::prefix_hash(const char* at) const {
  std::uint32_t window = 0;
  for (std::size_t i = 0; i < prefix_length_; ++i) window = window << 8 | static_cast<unsigned char>(at[i]);
  return hash_window(window);
}

std::optional<std::size_t> KeywordMatcher::first_listed_match(std::string_view text) const {
  std::size_t best = keywords_.size();
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (prefix_length_ == 0 || size < prefix_length_) {
    // Only an empty keyword can occur; the earliest listed one wins.
    for (std::size_t i = 0; i < keywords_.size(); ++i)
      if (keywords_[i].empty()) return i;
    return std::nullopt;
  }
  // The last three bytes read, kept up to date with one shift per byte; hashed like prefix_hash.
  std::uint32_t window = 0;
  for (std::size_t i = 0; i + 1 < prefix_length_; ++i)
    window = window << 8 | static_cast<unsigned char>(data[i]);
  for (std::size_t at = 0; at + prefix_length_ <= size && best > 0; ++at) {
    window = (window << 8 | static_cast<unsigned char>(data[at + prefix_length_ - 1])) & window_mask_;
    const std::size_t hash = hash_window(window);
    if (!(prefixes_[hash / 64] >> (hash % 64) & 1)) continue;
    // Only keywords listed before the best match so far can still change the answer.
    for (const std::uint16_t index : by_first_byte_[static_cast<unsigned char>(data[at])]) {
      if (index >= best) break;
      const std::string_view keyword = keywords_[index];
      if (keyword.size() > size - at) continue;
      std::size_t i = 1;
      while (i < keyword.size() && keyword[i] == data[at + i]) ++i;
      if (i == keyword.size()) {
        best = index;
        break;
      }
    }
  }
  if (best == keywords_.size()) return std::nullopt;
  return best;
}

}  // namespace varnhold::intent
