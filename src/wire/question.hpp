#pragma once
// The question of a conversation: the newest user message that holds the user's own words, read
// without the scaffolding agents wrap around them (reminders, environment blocks, command echoes).
// The classifier reads its text, and a local cut must keep it. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat.hpp"

namespace varnhold::wire {

// `text` without the blocks of the tags `tags` names: `<tag ...>…</tag>` with everything inside,
// nested blocks of the same tag included. A name ending in `*` matches every tag that starts with
// the rest ("command-*" matches `<command-name>`). Tags are matched exactly (ASCII case kept); an
// opening tag without its closing one is left as it is.
std::string strip_scaffolding(std::string_view text, const std::vector<std::string>& tags);

struct Question {
  std::optional<std::size_t> index;  // of the message in the conversation; unset when there is none
  std::string text;                  // its text parts without scaffolding, joined by a newline, trimmed
};

// The newest user message whose text, without scaffolding, is not blank (or that carries an image);
// when the newest user message holds none (an agent turn that only returns tool results), the newest
// earlier one that does: the task the agent is still working on.
Question find_question(const std::vector<ChatMessage>& messages, const std::vector<std::string>& tags);

}  // namespace varnhold::wire
