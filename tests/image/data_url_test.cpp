// data: URLs and base64: what is accepted, what is refused and why, and that bytes survive the round trip.
#include "image/data_url.hpp"

#include <gtest/gtest.h>

namespace varnhold::image {
namespace {

TEST(DataUrl, ParsesMediaTypeAndBytes) {
  struct Case {
    std::string url, media_type, bytes;
  };
  // The last payload, AAH/, holds the six-bit values 0, 0, 7 and 63, which pack into the bytes 00
  // 01 ff. The expected string needs its explicit length of 3, because the leading NUL would
  // otherwise end it at once. An empty payload counts as a valid image with no bytes.
  const std::vector<Case> cases{
      {"data:image/png;base64,aGVsbG8=", "image/png", "hello"},
      {"DATA:Image/JPEG;BASE64,aGVsbG8", "image/jpeg", "hello"},  // case-insensitive, padding optional
      {"data:image/webp;name=shot.webp;base64,aGk=", "image/webp", "hi"},
      {"data:image/gif;base64,aGVs\r\nbG8=", "image/gif", "hello"},  // line breaks inside the payload
      {"data:image/png;base64,", "image/png", ""},
      {"data:image/png;base64,AAH/", "image/png", std::string("\0\1\xff", 3)},
  };
  for (const auto& c : cases) {
    const auto image = parse_data_url(c.url);
    // ASSERT leaves the test here, since the lines below dereference the result.
    ASSERT_TRUE(image) << c.url << ": " << image.error();
    EXPECT_EQ(image->media_type, c.media_type) << c.url;
    EXPECT_EQ(image->bytes, c.bytes) << c.url;
  }
}

TEST(DataUrl, RefusesWhatIsNotABase64Image) {
  // Five characters, as in aGVsb, leave one over after a full group of four, and its six bits
  // cannot fill a byte. Padding may be left out altogether, but aGVsbA= has one sign where two are
  // due and is refused.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://example.invalid/a.png", "not a data: URL"},
      {"data:image/png;base64", "without a comma"},
      {"data:image/png,hello", "not base64"},
      {"data:;base64,aGk=", "without a media type"},
      {"data:image/png;base64,aGk*", "invalid base64 character"},
      {"data:image/png;base64,aGVsb", "truncated"},
      {"data:image/png;base64,aG=k", "invalid base64 character"},
      {"data:image/png;base64,aGVsbA=", "padding"},
  };
  for (const auto& [url, why] : cases) {
    const auto image = parse_data_url(url);
    ASSERT_FALSE(image) << url;
    EXPECT_NE(image.error().find(why), std::string::npos) << url << ": " << image.error();
  }
}

TEST(DataUrl, BytesSurviveTheRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 7 meet each remainder modulo three, so no padding, one sign and two signs all
  // occur. The slices end at byte 249, which keeps them above the ASCII range.
  for (std::size_t n = 0; n <= 7; ++n) {
    const std::string bytes = all.substr(250 - n, n);
    const std::string url = make_data_url("image/png", bytes);
    const auto back = parse_data_url(url);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->bytes, bytes) << n;
  }
  EXPECT_EQ(base64_encode(all), base64_encode(*base64_decode(base64_encode(all))));
  EXPECT_EQ(make_data_url("image/jpeg", "hello"), "data:image/jpeg;base64,aGVsbG8=");
}

}  // namespace
}  // namespace varnhold::image
