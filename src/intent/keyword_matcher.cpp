#include "intent/keyword_matcher.hpp"

#include <cstring>

namespace varnhold::intent {

KeywordMatcher::KeywordMatcher(std::vector<std::string_view> keywords) : keywords_(std::move(keywords)) {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (keywords_[i].empty()) continue;
    by_first_byte_[static_cast<unsigned char>(keywords_[i].front())].push_back(static_cast<std::uint16_t>(i));
  }
}

std::optional<std::size_t> KeywordMatcher::first_listed_match(std::string_view text) const {
  std::size_t best = keywords_.size();
  const char* const data = text.data();
  const std::size_t size = text.size();
  for (std::size_t at = 0; at < size && best > 0; ++at) {
    // Only keywords listed before the best match so far can still change the answer.
    for (const std::uint16_t index : by_first_byte_[static_cast<unsigned char>(data[at])]) {
      if (index >= best) break;
      const std::string_view keyword = keywords_[index];
      if (keyword.size() <= size - at &&
          std::memcmp(data + at + 1, keyword.data() + 1, keyword.size() - 1) == 0) {
        best = index;
        break;
      }
    }
  }
  if (best == keywords_.size()) return std::nullopt;
  return best;
}

}  // namespace varnhold::intent
