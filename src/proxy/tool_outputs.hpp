#pragma once
// Tool outputs shortened so that a conversation fits the local model: used by the budget step of
// the local route only, when the conversation as received does not fit. Pure.

#include <cstdint>
#include <optional>
#include <vector>

#include "proxy/budget.hpp"
#include "shorten/shorten.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

struct ShortenedConversation {
  std::vector<wire::ChatMessage> messages;  // the conversation with some tool outputs shortened
  std::size_t shortened = 0;                // tool outputs shortened
  std::size_t tool_outputs = 0;             // tool outputs in the conversation
  std::uint64_t bytes_saved = 0;
};

// Shortens tool results (tool messages' text) oldest first, one at a time, until the conversation fits
// `rules`; the newest is shortened last. Nothing when no tool output could be shortened.
std::optional<ShortenedConversation> shorten_to_fit(const std::vector<wire::ChatMessage>& messages,
                                                    const BudgetRules& rules, const shorten::Limits& limits);

}  // namespace varnhold::proxy
