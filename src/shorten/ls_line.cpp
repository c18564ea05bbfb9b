#include "shorten/ls_line.hpp"

#include <array>

#include "shorten/lines.hpp"

namespace varnhold::shorten::detail {
namespace {

struct Token {
  std::size_t begin, end;
};

bool is_mode(std::string_view t) {
  if (t.size() != 10 && t.size() != 11) return false;
  if (std::string_view("-bcdlpsD").find(t[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 10; ++i)
    if (std::string_view("rwxsStTl-").find(t[i]) == std::string_view::npos) return false;
  return t.size() == 10 || t[10] == '.' || t[10] == '+' || t[10] == '@';
}

bool is_month(std::string_view t) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t.size() != 3) return false;
  for (std::size_t i = 0; i < kMonths.size(); i += 3)
    if (kMonths.substr(i, 3) == t) return true;
  return false;
}

// "12:34", optionally followed by ":56" and a fraction ".123456789".
bool is_clock(std::string_view t) {
  if (t.size() < 5 || !is_digit(t[0]) || !is_digit(t[1]) || t[2] != ':' || !is_digit(t[3]) || !is_digit(t[4]))
    return false;
  if (t.size() == 5) return true;
  if (t.size() < 8 || t[5] != ':' || !is_digit(t[6]) || !is_digit(t[7])) return false;
  return t.size() == 8 || (t[8] == '.' && all_digits(t.substr(9)));
}

// "2024-01-31" (with_year) or "01-31".
bool is_iso_day(std::string_view t, bool with_year) {
  if (with_year) {
    if (t.size() != 10 || !all_digits(t.substr(0, 4)) || t[4] != '-') return false;
    t.remove_prefix(5);
  }
  return t.size() == 5 && is_digit(t[0]) && is_digit(t[1]) && t[2] == '-' && is_digit(t[3]) && is_digit(t[4]);
}

bool is_zone(std::string_view t) {
  return t.size() == 5 && (t[0] == '+' || t[0] == '-') && all_digits(t.substr(1));
}

// A size: digits, or a human-readable one like "4.0K" or "12M".
bool is_size(std::string_view t) {
  if (t.empty() || !is_digit(t[0])) return false;
  std::size_t i = 0;
  while (i < t.size() && (is_digit(t[i]) || t[i] == '.')) ++i;
  if (i == t.size()) return true;
  return i + 1 == t.size() && std::string_view("KMGTPEkB").find(t[i]) != std::string_view::npos;
}

// Number of tokens from `first` that make a date, or 0.
std::size_t date_tokens(std::string_view body, const Token* tokens, std::size_t count, std::size_t first) {
  const auto text = [&](std::size_t i) {
    return body.substr(tokens[i].begin, tokens[i].end - tokens[i].begin);
  };
  const std::size_t left = count - first;
  if (left < 3) return 0;  // the date and at least a name
  const std::string_view a = text(first), b = text(first + 1);
  if (is_month(a) && b.size() <= 2 && all_digits(b) && left >= 4) {
    const std::string_view c = text(first + 2);
    return is_clock(c) || (c.size() == 4 && all_digits(c)) ? 3 : 0;
  }
  if ((is_iso_day(a, true) || is_iso_day(a, false)) && is_clock(b)) {
    return left >= 4 && is_zone(text(first + 2)) ? 3 : 2;
  }
  return 0;
}

}  // namespace

std::optional<LsLongColumns> parse_ls_long(std::string_view body) {
  // The name may hold spaces, so only the tokens up to it are split: mode, links, owner, group, size
  // (two tokens for a device) and at most three of the date, then the first of the name.
  constexpr std::size_t kMaxTokens = 12;
  std::array<Token, kMaxTokens> tokens{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < kMaxTokens) {
    while (i < body.size() && body[i] == ' ') ++i;
    if (i == body.size()) break;
    const std::size_t begin = i;
    while (i < body.size() && body[i] != ' ') ++i;
    tokens[count++] = {begin, i};
  }
  const auto text = [&](std::size_t k) {
    return body.substr(tokens[k].begin, tokens[k].end - tokens[k].begin);
  };
  if (count < 5 || !is_mode(text(0)) || !all_digits(text(1))) return std::nullopt;
  // The size sits right before the date, at token 2 (neither owner nor group) or later.
  for (std::size_t size = 2; size + 1 < count; ++size) {
    if (!is_size(text(size))) continue;
    const std::size_t date = date_tokens(body, tokens.data(), count, size + 1);
    if (date == 0) continue;
    std::size_t size_first = size;
    if (size >= 3 && text(size - 1).ends_with(',') &&
        all_digits(text(size - 1).substr(0, text(size - 1).size() - 1)))
      size_first = size - 1;  // "8, 0" of a block or character device
    const std::size_t last_date = size + date;
    // The name follows the date after one space and is not empty.
    if (tokens[last_date].end + 1 >= body.size()) return std::nullopt;
    return LsLongColumns{.size_begin = tokens[size_first - 1].end,
                         .size_end = tokens[size].end,
                         .date_begin = tokens[size].end,
                         .date_end = tokens[last_date].end};
  }
  return std::nullopt;
}

}  // namespace varnhold::shorten::detail
