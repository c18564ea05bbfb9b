/*
 * Writes floating-point numbers as decimal text from their shortest round-trip digits. Both public
 * functions deal with zero and non-finite values first, then let shortest_decimal split the number
 * into sign, digits and point, and write the sign themselves before the digits are laid out. They
 * differ in that only the JSON form switches to an exponent for very large or small magnitudes.
 */
#include "wire/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace varnhold::wire {

namespace {

// A finite non-zero number as its shortest round-trip digits: value = 0.DIGITS x 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  // 12.5 is digits "125" with point 2; zero or less means zeros may follow the decimal point
  // before the first digit.
  int point = 0;
};

// The type matters: a float widened to double first would get the longer digits that identify the
// double.
template <typename Float>
Decimal shortest_decimal(Float value) {
  char buffer[48];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // e.g. "-1.5e-06"
  Decimal decimal;
  decimal.negative = text.front() == '-';
  const std::size_t e_at = text.find('e');
  for (const char c : text.substr(0, e_at))
    if (c >= '0' && c <= '9') decimal.digits.push_back(c);
  std::string_view exponent = text.substr(e_at + 1);
  // std::from_chars does not accept a leading plus sign.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int power = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
  // Scientific text has one digit before its dot, Decimal has none: 1.5e-06 gives power -6 and
  // point -5.
  decimal.point = power + 1;
  return decimal;
}

// Plain notation: "1200.0", "12.5", "0.0015".
void append_plain(std::string& out, const Decimal& decimal) {
  const int length = static_cast<int>(decimal.digits.size());
  // 1200 has digits "12" and point 4, so two zeros are added before ".0".
  if (decimal.point >= length) {
    out += decimal.digits;
    out.append(static_cast<std::size_t>(decimal.point - length), '0');
    out += ".0";
  } else if (decimal.point > 0) {
    out.append(decimal.digits, 0, static_cast<std::size_t>(decimal.point));
    out.push_back('.');
    out.append(decimal.digits, static_cast<std::size_t>(decimal.point));
  } else {
    // 0.0015 has digits "15" and point -2, giving "0.", two zeros, then the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-decimal.point), '0');
    out += decimal.digits;
  }
}

}  // namespace

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0f) {
    // Negative zero compares equal to zero, so the sign has to be read from its bit.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Decimal decimal = shortest_decimal(value);
  if (decimal.negative) out.push_back('-');
  if (decimal.point > -5 && decimal.point <= 16) {  // 0.00001 <= |value| < 1e16
    append_plain(out, decimal);
    return;
  }
  out.push_back(decimal.digits[0]);
  // A single digit takes no dot, so 1e16 stays "1e16".
  if (decimal.digits.size() > 1) {
    out.push_back('.');
    out.append(decimal.digits, 1);
  }
  out.push_back('e');
  char exponent[8];
  // The exponent counts from after the first digit, hence point minus one; integer to_chars adds
  // neither plus sign nor padding.
  const auto result = std::to_chars(exponent, exponent + sizeof exponent, decimal.point - 1);
  out.append(exponent, result.ptr);
}

std::string plain_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal decimal = shortest_decimal(value);
  std::string out = decimal.negative ? "-" : "";
  append_plain(out, decimal);
  return out;
}

}  // namespace varnhold::wire
