/*
 * Reduces a conversation to one intent by finding the earliest listed keyword that occurs in its
 * last user message. Both classify functions lower-case their text, hand it to the matcher of a
 * shared index and use the returned position to look up the keyword group whose intent, confidence
 * and reasoning fill the result. The index is built on first use and read-only afterwards. Missing
 * input and a text without keywords both give UNKNOWN and differ in the reasoning.
 */
#include "intent/classifier.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "intent/keyword_groups.hpp"
#include "intent/keyword_matcher.hpp"
#include "intent/lower_case.hpp"

namespace varnhold::intent {

namespace {

constexpr float kDefaultConfidence = 0.3f;
constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

// Every keyword of every group in test order, with the group each belongs to.
struct KeywordIndex {
  // Parallel to the matcher's list: entry i is the group of keyword i. The pointers lead into the
  // array behind keyword_groups(), which must outlive the index.
  std::vector<const KeywordGroup*> group_of;
  KeywordMatcher matcher;

  static KeywordIndex build() {
    std::vector<std::string_view> keywords;
    std::vector<const KeywordGroup*> group_of;
    for (const KeywordGroup& group : keyword_groups()) {
      for (const std::string_view keyword : group.keywords) {
        keywords.push_back(keyword);
        group_of.push_back(&group);
      }
    }
    return KeywordIndex{std::move(group_of), KeywordMatcher(std::move(keywords))};
  }
};

const KeywordIndex& keyword_index() {
  // The function-local static is initialised once even when several threads call first, so no lock
  // is needed here.
  static const KeywordIndex index = KeywordIndex::build();
  return index;
}

IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::UNKNOWN, kDefaultConfidence, std::string(reasoning), std::nullopt};
}

// The text the keywords are searched in: the lower-cased text, or the lower-cased text parts joined by a
// newline. Empty when the message has nothing to classify (empty text or no parts at all).
std::optional<std::string> searchable_text(const wire::MessageContent& content) {
  if (content.is_text()) {
    if (content.text().empty()) return std::nullopt;
    return lower_case(content.text());
  }
  if (content.parts().empty()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const wire::ContentPart& part : content.parts()) {
    // A message whose parts are all non-text leaves `joined` empty but present, so it ends as
    // kNoMatch, not kNoUserMessage.
    if (part.type != wire::ContentPart::Type::Text) continue;
    // The newline keeps a keyword from matching across two parts: "fix" followed by " it" does not
    // yield "fix ".
    if (!first) joined.push_back('\n');
    joined += lower_case(part.text);
    first = false;
  }
  return joined;
}

}  // namespace

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::SHELL:
      return "SHELL";
    case Intent::SIMPLE_CODE:
      return "SIMPLE_CODE";
    case Intent::DEBUG:
      return "DEBUG";
    case Intent::ARCHITECTURE:
      return "ARCHITECTURE";
    case Intent::EXPLORATION:
      return "EXPLORATION";
    case Intent::REVIEW:
      return "REVIEW";
    case Intent::META:
      return "META";
    case Intent::VISION:
      return "VISION";
    case Intent::UNKNOWN:
      return "UNKNOWN";
  }
  // Reached for a value cast from outside the enumerators.
  return "UNKNOWN";
}

std::optional<Intent> intent_from_name(std::string_view name) {
  for (const Intent intent : kAllIntents)
    if (base::iequals(intent_name(intent), name)) return intent;
  return std::nullopt;
}

IntentClassification FastClassifier::classify_fast(const std::vector<wire::ChatMessage>& messages) {
  const auto last_user = std::find_if(
      messages.rbegin(), messages.rend(),
      [](const wire::ChatMessage& message) { return message.role == wire::MessageRole::User; });
  if (last_user == messages.rend()) return unknown(kNoUserMessage);
  const std::optional<std::string> text = searchable_text(last_user->content);
  if (!text) return unknown(kNoUserMessage);
  const KeywordIndex& index = keyword_index();
  const std::optional<std::size_t> match = index.matcher.first_listed_match(*text);
  if (!match) return unknown(kNoMatch);
  // In range because the matcher's positions index the same list that group_of was built beside.
  const KeywordGroup& group = *index.group_of[*match];
  return IntentClassification{group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

IntentClassification FastClassifier::classify_text(std::string_view text) {
  if (text.empty()) return unknown(kNoUserMessage);
  const KeywordIndex& index = keyword_index();
  const std::optional<std::size_t> match = index.matcher.first_listed_match(lower_case(text));
  if (!match) return unknown(kNoMatch);
  const KeywordGroup& group = *index.group_of[*match];
  return IntentClassification{group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

}  // namespace varnhold::intent
