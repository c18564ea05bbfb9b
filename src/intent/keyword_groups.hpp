#pragma once

#include <span>
#include <string_view>

#include "intent/classifier.hpp"

namespace varnhold::intent {

// One rule of the fast classifier: the intent it gives, with its confidence and reasoning, when any of its
// keywords occurs in the lower-cased text.
struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;  // lower case, trailing blanks significant
};

// The groups in the order they are tested.
std::span<const KeywordGroup> keyword_groups();

}  // namespace varnhold::intent
