#pragma once

#include <cstdint>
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

// Every system message (in conversation order; developer messages count as system messages), followed by the
// newest run of other messages that fits 2 x budget minus the system messages' size, cut so that it starts at
// a user message. Sizes are text bytes (MessageContent::text_size) plus 200 per non-system message; all sums
// saturate. `extra_system_bytes` (text sent besides the messages, such as tool definitions) counts as system
// size. Empty only when there is no system message and nothing fits.
std::vector<wire::ChatMessage> truncate_for_local(const std::vector<wire::ChatMessage>& messages,
                                                   std::uint64_t budget, std::uint64_t extra_system_bytes = 0);

}  // namespace varnhold::proxy
