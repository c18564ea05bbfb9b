#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/chat.hpp"

// The local model's context budget: which messages of a conversation go with a request redirected to the
// local model. Pure functions; no state.
namespace varnhold::proxy {

// Size units the local model may take per budget unit, and the fixed cost of every non-system message.
inline constexpr std::uint64_t kSizeUnitsPerBudgetUnit = 2;
inline constexpr std::uint64_t kMessageOverhead = 200;

// floor(max_context * 3 / 4), exact for every value (no intermediate overflow).
std::uint64_t local_budget(std::uint64_t max_context);

struct BudgetRules {
  std::uint64_t budget = 0;
  // Text sent besides the messages (tool definitions), counted as system size.
  std::uint64_t extra_system_bytes = 0;
  // Budget units one image part costs (beside its message's overhead).
  std::uint64_t image_units = 0;
  // The question (wire::find_question): a cut is usable only when it keeps it and everything after it.
  std::optional<std::size_t> question;
};

// What the budget keeps of a conversation, and the figures it decided by.
struct Cut {
  std::vector<wire::ChatMessage> kept;  // empty unless `fits`
  bool fits = false;
  std::uint64_t size_budget = 0;  // 2 x budget
  std::uint64_t system_size = 0;  // system messages, developer messages and extra bytes
  std::uint64_t kept_size = 0;    // of the kept non-system messages, overheads included
  std::size_t first_kept = 0;     // index of the oldest non-system message kept
};

// The size one non-system message takes: its text bytes (MessageContent::text_size), its image parts and
// the fixed overhead; sums saturate.
std::uint64_t message_size(const wire::ChatMessage& message, std::uint64_t image_units);

// Every system message (in conversation order; developer messages count as system messages), followed by the
// newest run of other messages that fits 2 x budget minus the system size, cut so that it starts at a user
// message. The cut fits only when that run holds the question, and no assistant message is kept without the
// tool results answering its calls nor a tool result without its call (the run then starts at a later user
// message, if one still keeps the question). Nothing fits without a question.
Cut cut_for_local(const std::vector<wire::ChatMessage>& messages, const BudgetRules& rules);
// Whether cut_for_local would fit, without copying anything.
bool cut_fits(const std::vector<wire::ChatMessage>& messages, const BudgetRules& rules);

}  // namespace varnhold::proxy
