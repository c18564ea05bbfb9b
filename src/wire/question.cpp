/*
 * Walks the conversation backwards and returns the first user message that still has text, or has
 * an image, once listed tag blocks are cut out. Cutting is a plain text scan, not a markup parse:
 * each '<' is tested for a listed name, then its matching close is sought. The views passed
 * between the helpers point into the caller's text, and only the results are copied.
 */
#include "wire/question.hpp"

#include <algorithm>

namespace varnhold::wire {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

bool tag_listed(std::string_view name, const std::vector<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    // The prefix may be empty, so a lone "*" matches every name.
    if (tag.ends_with('*')) return name.starts_with(std::string_view(tag).substr(0, tag.size() - 1));
    return name == tag;
  });
}

// The name of the tag opening at `at` ('<' then a name, then '>' or a space); empty when none.
std::string_view tag_name_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  // A name that runs to the end of the text is no tag. Closing tags such as "</a>" also give an
  // empty name, since '/' is not a name character.
  if (end == at + 1 || end >= text.size()) return {};
  const char next = text[end];
  if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') return {};
  return text.substr(at + 1, end - at - 1);
}

// Where the block of `name` opening at `at` ends (just past its closing tag), counting nested
// blocks of the same name; npos when it is not closed.
std::size_t block_end(std::string_view text, std::size_t at, std::string_view name) {
  const std::string close = "</" + std::string(name) + ">";
  // Starts at zero because the scan begins on the opening tag itself, which raises it to one. In
  // "<a><a></a></a>" it goes 1, 2, 1, 0 and the result is 14.
  std::size_t depth = 0;
  std::size_t pos = at;
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::string_view::npos;
    if (text.compare(lt, close.size(), close) == 0) {
      if (--depth == 0) return lt + close.size();
      pos = lt + close.size();
    } else {
      if (tag_name_at(text, lt) == name) ++depth;
      pos = lt + 1;
    }
  }
  return std::string_view::npos;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// `text` without the white space around it (what scaffolding blocks leave behind).
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string strip_scaffolding(std::string_view text, const std::vector<std::string>& tags) {
  if (tags.empty() || text.find('<') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const std::string_view name = tag_name_at(text, pos);
    if (name.empty() || !tag_listed(name, tags)) {
      ++pos;
      continue;
    }
    const std::size_t end = block_end(text, pos, name);
    if (end == std::string_view::npos) {
      // Steps over just this '<', so listed blocks after or inside the unclosed tag are still
      // removed.
      ++pos;
      continue;
    }
    // Text before `copied` is already written or dropped. For "a<x>b</x>c" with tag "x", "a" is
    // appended here, both positions move to 9, and the final append adds "c".
    out.append(text.substr(copied, pos - copied));
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

Question find_question(const std::vector<ChatMessage>& messages, const std::vector<std::string>& tags) {
  // The test reads i before lowering it, so the body sees size - 1 down to 0 and an empty list
  // ends at once.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& message = messages[i];
    if (message.role != MessageRole::User) continue;
    std::string text;
    bool image = false;
    if (message.content.is_text()) {
      text = strip_scaffolding(message.content.text(), tags);
    } else {
      for (const ContentPart& part : message.content.parts()) {
        if (part.type == ContentPart::Type::ImageUrl) image = true;
        if (part.type != ContentPart::Type::Text) continue;
        std::string stripped = strip_scaffolding(part.text, tags);
        // Skipped before the join, so a part that was all scaffolding adds no stray newline.
        if (blank(stripped)) continue;
        if (!text.empty()) text.push_back('\n');
        text += stripped;
      }
    }
    // An image is enough by itself, so the returned text may be empty while the index is set.
    if (!blank(text) || image) return Question{i, std::string(trimmed(text))};
  }
  return Question{};
}

}  // namespace varnhold::wire
