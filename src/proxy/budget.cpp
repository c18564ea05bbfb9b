#include "proxy/budget.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace varnhold::proxy {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

std::uint64_t image_count(const wire::MessageContent& content) {
  if (content.is_text() || content.is_none()) return 0;
  return static_cast<std::uint64_t>(std::count_if(content.parts().begin(), content.parts().end(), [](const auto& part) {
    return part.type == wire::ContentPart::Type::ImageUrl;
  }));
}

// True when, from `start` on, every tool result answers a call made from `start` on and every call made there
// is answered there whenever the conversation answers it at all.
bool pairs_whole(const std::vector<wire::ChatMessage>& messages, std::size_t start) {
  std::unordered_set<std::string_view> called_before;
  for (std::size_t i = 0; i < start; ++i)
    if (messages[i].tool_calls)
      for (const auto& call : *messages[i].tool_calls) called_before.insert(call.id);
  std::unordered_set<std::string_view> called;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (message.tool_calls)
      for (const auto& call : *message.tool_calls) called.insert(call.id);
    if (message.role == wire::MessageRole::Tool && message.tool_call_id && !called.contains(*message.tool_call_id) &&
        called_before.contains(*message.tool_call_id))
      return false;
  }
  // A call kept from `start` on is answered after it: only a call made before `start` whose result is
  // kept breaks a pair, as found above.
  return true;
}

}  // namespace

std::uint64_t local_budget(std::uint64_t max_context) {
  // max_context = 4q + r, so 3 * max_context / 4 = 3q + 3r / 4.
  return (max_context / 4) * 3 + (max_context % 4) * 3 / 4;
}

std::uint64_t message_size(const wire::ChatMessage& message, std::uint64_t image_units) {
  const std::uint64_t images =
      saturating_mul(image_count(message.content), saturating_mul(image_units, kSizeUnitsPerBudgetUnit));
  return saturating_add(saturating_add(message.content.text_size(), images), kMessageOverhead);
}

namespace {

struct Start {
  std::uint64_t system_size = 0;
  std::uint64_t size_budget = 0;
  std::optional<std::size_t> index;  // of the oldest non-system message kept; unset when nothing fits
};

Start find_start(const std::vector<wire::ChatMessage>& messages, const BudgetRules& rules) {
  Start found;
  found.system_size = rules.extra_system_bytes;
  for (const wire::ChatMessage& message : messages)
    if (wire::is_system_like(message.role))
      found.system_size = saturating_add(found.system_size, message.content.text_size());
  found.size_budget = saturating_mul(rules.budget, kSizeUnitsPerBudgetUnit);
  if (!rules.question || *rules.question >= messages.size()) return found;
  const std::uint64_t room = found.system_size > found.size_budget ? 0 : found.size_budget - found.system_size;

  // Walk from the newest message; the first one that does not fit ends the walk.
  std::size_t start = messages.size();
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (wire::is_system_like(messages[i].role)) continue;
    const std::uint64_t next = saturating_add(total, message_size(messages[i], rules.image_units));
    if (next > room) break;
    total = next;
    start = i;
  }
  // Oldest first, starting at a user message that keeps the question and every tool pair whole.
  for (; start <= *rules.question; ++start) {
    if (messages[start].role == wire::MessageRole::User && pairs_whole(messages, start)) {
      found.index = start;
      break;
    }
  }
  return found;
}

}  // namespace

bool cut_fits(const std::vector<wire::ChatMessage>& messages, const BudgetRules& rules) {
  return find_start(messages, rules).index.has_value();
}

Cut cut_for_local(const std::vector<wire::ChatMessage>& messages, const BudgetRules& rules) {
  const Start start = find_start(messages, rules);
  Cut cut;
  cut.system_size = start.system_size;
  cut.size_budget = start.size_budget;
  if (!start.index) return cut;
  for (const wire::ChatMessage& message : messages)
    if (wire::is_system_like(message.role)) cut.kept.push_back(message);
  for (std::size_t i = *start.index; i < messages.size(); ++i) {
    if (wire::is_system_like(messages[i].role)) continue;
    cut.kept.push_back(messages[i]);
    cut.kept_size = saturating_add(cut.kept_size, message_size(messages[i], rules.image_units));
  }
  cut.first_kept = *start.index;
  cut.fits = true;
  return cut;
}

}  // namespace varnhold::proxy
