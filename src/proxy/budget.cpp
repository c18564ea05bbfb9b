#include "proxy/budget.hpp"

#include <algorithm>
#include <limits>

namespace varnhold::proxy {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

}  // namespace

std::uint64_t local_budget(std::uint64_t max_context) {
  // max_context = 4q + r, so 3 * max_context / 4 = 3q + 3r / 4.
  return (max_context / 4) * 3 + (max_context % 4) * 3 / 4;
}

std::vector<wire::ChatMessage> truncate_for_local(const std::vector<wire::ChatMessage>& messages,
                                                   std::uint64_t budget, std::uint64_t extra_system_bytes) {
  std::vector<wire::ChatMessage> result;
  std::uint64_t system_size = extra_system_bytes;
  for (const wire::ChatMessage& message : messages) {
    if (!wire::is_system_like(message.role)) continue;
    result.push_back(message);
    system_size = saturating_add(system_size, message.content.text_size());
  }
  const std::uint64_t total_budget = saturating_mul(budget, kSizeUnitsPerBudgetUnit);
  const std::uint64_t size_budget = system_size > total_budget ? 0 : total_budget - system_size;

  // Walk from the newest message; the first one that does not fit ends the walk.
  std::vector<const wire::ChatMessage*> kept;  // newest first
  std::uint64_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (wire::is_system_like(it->role)) continue;
    total = saturating_add(total, saturating_add(it->content.text_size(), kMessageOverhead));
    if (total > size_budget) break;
    kept.push_back(&*it);
  }
  // Oldest first, starting at a user message.
  auto first_user = std::find_if(kept.rbegin(), kept.rend(), [](const wire::ChatMessage* message) {
    return message->role == wire::MessageRole::User;
  });
  for (auto it = first_user; it != kept.rend(); ++it) result.push_back(**it);
  return result;
}

}  // namespace varnhold::proxy
