#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat.hpp"

// The fast keyword classifier: gives a conversation a coarse intent, a fixed confidence and a reasoning text
// from the last user message. Pure: no state, no configuration, safe to call from any thread.
namespace varnhold::intent {

// In this order; the upper-case name is the text form everywhere (logs, routing configuration).
enum class Intent { SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN };

inline constexpr Intent kAllIntents[] = {Intent::SHELL,        Intent::SIMPLE_CODE, Intent::DEBUG,
                                         Intent::ARCHITECTURE, Intent::EXPLORATION, Intent::REVIEW,
                                         Intent::META,         Intent::VISION,      Intent::UNKNOWN};

// "SHELL", "SIMPLE_CODE", ...
std::string_view intent_name(Intent intent);
// The intent whose name equals `name` ignoring ASCII case ("shell" gives SHELL), if any.
std::optional<Intent> intent_from_name(std::string_view name);

struct IntentClassification {
  Intent intent = Intent::UNKNOWN;
  float confidence = 0.0f;
  std::string reasoning;
  std::optional<std::string> detail;  // never set by the fast classifier

  bool operator==(const IntentClassification&) const = default;
};

struct FastClassifier {
  // Classifies the last user message by the first keyword found, groups and keywords in their fixed order.
  static IntentClassification classify_fast(const std::vector<wire::ChatMessage>& messages);
  // Classifies `text` as it would a user message holding it (empty text: no user message).
  static IntentClassification classify_text(std::string_view text);
};

}  // namespace varnhold::intent
