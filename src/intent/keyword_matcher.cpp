#include "intent/keyword_matcher.hpp"

namespace varnhold::intent {

namespace {
std::size_t pair_of(const char* at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(at[0])) << 8 | static_cast<unsigned char>(at[1]);
}
}  // namespace

KeywordMatcher::KeywordMatcher(std::vector<std::string_view> keywords)
    : keywords_(std::move(keywords)), starts_{} {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    const std::string_view keyword = keywords_[i];
    if (keyword.empty()) continue;
    by_first_byte_[static_cast<unsigned char>(keyword.front())].push_back(static_cast<std::uint16_t>(i));
    if (keyword.size() == 1) {
      has_single_byte_keyword_ = true;
    } else {
      const std::size_t pair = pair_of(keyword.data());
      starts_[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
  }
}

std::optional<std::size_t> KeywordMatcher::first_listed_match(std::string_view text) const {
  std::size_t best = keywords_.size();
  const char* const data = text.data();
  const std::size_t size = text.size();
  for (std::size_t at = 0; at < size && best > 0; ++at) {
    if (at + 1 < size && !has_single_byte_keyword_) {
      const std::size_t pair = pair_of(data + at);
      if (!(starts_[pair / 64] >> (pair % 64) & 1)) continue;
    }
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
