/*
 * Checks that floats become JSON text with the fewest digits that still read back to the same
 * bits, and that doubles can be written without an exponent. append_json_float adds to the string
 * it is given, so each case starts from an empty one. Fixed texts pin the form, and random bit
 * patterns read back through from_chars pin the value.
 */
#include "wire/float_text.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <random>
#include <string>

namespace varnhold::wire {
namespace {

TEST(JsonFloat, ShortestDigitsInPlainOrScientificForm) {
  // The rows sit on both edges of the plain form: 0.00001 is plain and 9.9e-6 is not, 1e15 is
  // plain and 1e16 is not. The float nearest to 123456789 is 123456792; eight digits are enough to
  // find it again, and a zero fills the last place, giving 123456790.0.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {0.00001f, "0.00001"},
      {0.000015f, "0.000015"},
      {0.0000099f, "9.9e-6"},
      {1.5e-6f, "1.5e-6"},
      {1e16f, "1e16"},
      {1.5e16f, "1.5e16"},
      {1e15f, "1000000000000000.0"},
      {123456789.0f, "123456790.0"},
      {12.5f, "12.5"},
      {FLT_MAX, "3.4028235e38"},
      {FLT_TRUE_MIN, "1e-45"},
      {-2.0f, "-2.0"},
      {-0.25f, "-0.25"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_json_float(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(JsonFloat, ReadsBackToTheSameFloat) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern can come up, so subnormals and both signs are covered, along with infinities
    // and NaNs, which are skipped because they have no number to read back.
    const float value = std::bit_cast<float>(bits(random));
    if (!std::isfinite(value)) continue;
    std::string out;
    append_json_float(out, value);
    float back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    // Compares bits because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << out;
  }
}

TEST(JsonFloat, NonFiniteHasNoJsonFormAndIsNull) {
  std::string out;
  append_json_float(out, std::numeric_limits<float>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(PlainDouble, NeverUsesAnExponent) {
  EXPECT_EQ(plain_double_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(plain_double_text(1.5), "1.5");
  EXPECT_EQ(plain_double_text(1e-7), "0.0000001");
  EXPECT_EQ(plain_double_text(-0.0), "-0.0");
}

}  // namespace
}  // namespace varnhold::wire
