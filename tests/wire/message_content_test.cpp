/*
 * Checks how message content is seen as text in its three forms: a plain string, a list of parts,
 * and none at all. Text parts are joined with one newline between them and other parts are passed
 * over; text_content, text_size and contains must all agree on that joined text. The form itself
 * counts in comparisons, so equal text does not make equal content.
 */
#include <gtest/gtest.h>

#include "wire/chat.hpp"

namespace varnhold::wire {
namespace {

MessageContent parts(std::initializer_list<ContentPart> list) {
  return MessageContent(std::vector<ContentPart>(list));
}
ContentPart image() {
  return ContentPart::make_image(ImageUrl{"data:image/png;base64,AAAA", std::nullopt});
}

struct TextCase {
  const char* name;
  MessageContent content;
  std::string text;
};

TEST(MessageContent, TextContentJoinsTextPartsWithNewlines) {
  // The newline goes between text parts only, so an image in the middle adds no second one and
  // images alone give an empty text. Two empty text parts still have one separator and give "\n",
  // of size 1.
  const TextCase cases[] = {
      {"Text", MessageContent("plain"), "plain"},
      {"EmptyText", MessageContent(""), ""},
      {"OnePart", parts({ContentPart::make_text("a")}), "a"},
      {"ImageBetween", parts({ContentPart::make_text("a"), image(), ContentPart::make_text("b")}), "a\nb"},
      {"ImagesOnly", parts({image(), image()}), ""},
      {"NoParts", parts({}), ""},
      {"EmptyTextParts", parts({ContentPart::make_text(""), ContentPart::make_text("")}), "\n"},
      {"NoContent", MessageContent::none(), ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.text) << c.name;
    EXPECT_EQ(c.content.text_size(), c.text.size()) << c.name;
  }
}

TEST(MessageContent, ContainsSearchesTheJoinedTextByteForByte) {
  // The joined text is "ex\nplain": a match may run across the newline, as "x\npl" does, but
  // "explain" is not found because the newline counts as a byte.
  const MessageContent joined =
      parts({ContentPart::make_text("ex"), image(), ContentPart::make_text("plain")});
  EXPECT_TRUE(joined.contains("x\npl"));
  EXPECT_FALSE(joined.contains("explain"));
  EXPECT_TRUE(joined.contains(""));
  EXPECT_TRUE(parts({image()}).contains(""));
  EXPECT_FALSE(parts({image()}).contains("data"));  // image URLs are not text
  EXPECT_TRUE(MessageContent("Hello").contains("ell"));
  EXPECT_FALSE(MessageContent("Hello").contains("hello"));  // case counts
  EXPECT_TRUE(parts({ContentPart::make_text("only")}).contains("nl"));
  EXPECT_TRUE(MessageContent::none().contains(""));
  EXPECT_FALSE(MessageContent::none().contains("n"));
}

TEST(MessageContent, RemembersItsForm) {
  EXPECT_TRUE(MessageContent("a").is_text());
  EXPECT_FALSE(parts({ContentPart::make_text("a")}).is_text());
  // Both give the text "a", yet they are unequal, since one is written as a JSON string and the
  // other as an array.
  EXPECT_NE(MessageContent("a"), parts({ContentPart::make_text("a")}));
  EXPECT_TRUE(MessageContent::none().is_none());
  EXPECT_FALSE(MessageContent::none().is_text());
  // Absent content and an empty string have the same empty text but stay apart, as null and "" do
  // in JSON.
  EXPECT_NE(MessageContent::none(), MessageContent(""));
}

}  // namespace
}  // namespace varnhold::wire
