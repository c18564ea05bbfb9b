/*
 * Builds content parts and gives one textual view of message content, whether it is held as a
 * plain string or as a list of parts. For a list, only the text parts count, joined by a newline.
 * The joining, measuring and searching methods each apply that rule themselves, so a change to one
 * must be carried to the others.
 */
#include <algorithm>

#include "wire/chat.hpp"

namespace varnhold::wire {

namespace {
// Static empties, so that text() and parts() can return a reference even when the content holds
// the other form.
const std::string kNoText;
const std::vector<ContentPart> kNoParts;
}  // namespace

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
    case MessageRole::Developer:
      return "developer";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

bool is_system_like(MessageRole role) {
  return role == MessageRole::System || role == MessageRole::Developer;
}

ContentPart ContentPart::make_text(std::string text) {
  ContentPart part;
  part.type = Type::Text;
  part.text = std::move(text);
  return part;
}

ContentPart ContentPart::make_image(wire::ImageUrl image) {
  ContentPart part;
  part.type = Type::ImageUrl;
  part.image_url = std::move(image);
  return part;
}

ContentPart ContentPart::make_other(std::string raw) {
  ContentPart part;
  part.type = Type::Other;
  part.raw = std::move(raw);
  return part;
}

const std::string& MessageContent::text() const {
  const auto* text = std::get_if<std::string>(&value_);
  return text ? *text : kNoText;
}

const std::vector<ContentPart>& MessageContent::parts() const {
  const auto* parts = std::get_if<std::vector<ContentPart>>(&value_);
  return parts ? *parts : kNoParts;
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  std::string joined;
  joined.reserve(text_size());
  // A flag rather than a test for joined being empty, because an empty first part still earns its
  // newline: "" and "a" give "\na".
  bool first = true;
  for (const ContentPart& part : parts()) {
    if (part.type != ContentPart::Type::Text) continue;
    if (!first) joined.push_back('\n');
    joined += part.text;
    first = false;
  }
  return joined;
}

std::uint64_t MessageContent::text_size() const {
  if (is_text()) return text().size();
  std::uint64_t size = 0;
  std::uint64_t text_parts = 0;
  for (const ContentPart& part : parts()) {
    if (part.type != ContentPart::Type::Text) continue;
    size += part.text.size();
    ++text_parts;
  }
  // One newline between neighbours: "ab" and "c" give 3 + 1 = 4. Without the zero case, the
  // unsigned subtraction would wrap.
  return text_parts == 0 ? 0 : size + (text_parts - 1);
}

bool MessageContent::contains(std::string_view needle) const {
  if (is_text()) return std::string_view(text()).find(needle) != std::string_view::npos;
  // A match may span the newline between two parts, so search the joined text unless there is one part.
  const ContentPart* only = nullptr;
  std::size_t text_parts = 0;
  for (const ContentPart& part : parts()) {
    if (part.type != ContentPart::Type::Text) continue;
    only = &part;
    ++text_parts;
  }
  // Matches a search of the empty joined text, where only an empty needle is found.
  if (text_parts == 0) return needle.empty();
  if (text_parts == 1) return std::string_view(only->text).find(needle) != std::string_view::npos;
  return std::string_view(text_content()).find(needle) != std::string_view::npos;
}

}  // namespace varnhold::wire
