/*
 * Checks the JSON string writer, the UTF-8 check and the minifier at the places where handling
 * several bytes at once could go wrong. The string writer is compared with a slow reference on
 * random texts, while the other two are given fixed inputs with known answers.
 */
#include "base/utf8.hpp"
#include "wire/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace varnhold::wire::detail {
namespace {

// The escaping rule spelled out byte by byte, to check the word-at-a-time writer against.
std::string reference_json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20; the cast keeps them out of it.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonString, EscapesEveryByteThatNeedsItWhereverItStands) {
  // Bytes drawn mostly from plain text, with escapes, high bytes and 0x7f at every offset of a word.
  const std::string alphabet =
      std::string("abcXYZ 09/~\x7f\x80\xc3\xa9\xff\"\\") + '\0' + "\x01\x1f\n\t\b\f\r";
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, so the empty string, texts shorter than a word and tails after
    // several whole words all occur.
    std::string text(random() % 40, 'a');
    for (char& c : text)
      if (random() % 4 == 0) c = alphabet[random() % alphabet.size()];
    std::string out;
    append_json_string(out, text);
    ASSERT_EQ(out, reference_json_string(text));
  }
}

TEST(Utf8, WellFormedOnly) {
  EXPECT_TRUE(base::is_valid_utf8(""));
  EXPECT_TRUE(base::is_valid_utf8("plain ascii text that is longer than a word"));
  EXPECT_TRUE(base::is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac and more ascii after it"));
  // The length is given because the string would otherwise end at the NUL, which is itself valid
  // UTF-8.
  EXPECT_TRUE(base::is_valid_utf8(std::string("nul \0 inside", 12)));
  // In order: a byte that UTF-8 never uses, a lone continuation byte right after eight ASCII
  // bytes, a sequence cut off by the end, an overlong form, a surrogate, a value above U+10FFFF,
  // and a three-byte sequence broken off by ASCII.
  const char* bad[] = {"\xff",
                       "abcdefgh\x80",
                       "\xc3",
                       "\xc0\xaf",
                       "\xed\xa0\x80",
                       "\xf4\x90\x80\x80",
                       "long ascii prefix \xe2\x82 then ascii"};
  for (const char* text : bad) EXPECT_FALSE(base::is_valid_utf8(text)) << text;
}

TEST(Minify, DropsWhitespaceOutsideStringsOnly) {
  // The blank after the escaped quote must stay: the backslash keeps that quote from ending the
  // string.
  EXPECT_EQ(minify_json("{ \"a b\" :\n [ 1 ,\t\"x\\\" y\" ] }"), "{\"a b\":[1,\"x\\\" y\"]}");
}

}  // namespace
}  // namespace varnhold::wire::detail
