/*
 * Shortens tool outputs in a copy of the conversation, from the front, and tests the budget after
 * each message that got smaller. The caller's messages stay untouched. A returned conversation may
 * still be too large when every tool output has been tried, so a result alone does not prove that
 * it fits.
 */
#include "proxy/tool_outputs.hpp"

namespace varnhold::proxy {
namespace {

// Shortens the text of one tool message in place; the bytes saved, 0 when nothing was shortened.
std::uint64_t shorten_message(wire::ChatMessage& message, const shorten::Limits& limits) {
  auto& content = message.content;
  if (content.is_text()) {
    auto shortened = shorten::shorten(content.text(), limits);
    if (!shortened) return 0;
    // Taken before the move below replaces the text; the unsigned difference relies on the
    // shortened text not being longer.
    const std::uint64_t saved = content.text().size() - shortened->text.size();
    content.mutable_text() = std::move(shortened->text);
    return saved;
  }
  if (content.is_none()) return 0;
  std::uint64_t saved = 0;
  for (auto& part : content.mutable_parts()) {
    if (part.type != wire::ContentPart::Type::Text) continue;  // images and other parts stay whole
    auto shortened = shorten::shorten(part.text, limits);
    if (!shortened) continue;
    saved += part.text.size() - shortened->text.size();
    part.text = std::move(shortened->text);
  }
  return saved;
}

}  // namespace

std::optional<ShortenedConversation> shorten_to_fit(const std::vector<wire::ChatMessage>& messages,
                                                    const BudgetRules& rules, const shorten::Limits& limits) {
  ShortenedConversation out;
  for (const auto& message : messages)
    if (message.role == wire::MessageRole::Tool) ++out.tool_outputs;
  // Leaves before the conversation is copied.
  if (out.tool_outputs == 0) return std::nullopt;
  out.messages = messages;
  for (auto& message : out.messages) {
    if (message.role != wire::MessageRole::Tool) continue;
    const std::uint64_t saved = shorten_message(message, limits);
    if (saved == 0) continue;
    ++out.shortened;
    out.bytes_saved += saved;
    // Later tool outputs stay whole: if the second of five makes it fit, shortened is 2 and
    // tool_outputs 5.
    if (cut_fits(out.messages, rules)) break;
  }
  if (out.shortened == 0) return std::nullopt;
  return out;
}

}  // namespace varnhold::proxy
