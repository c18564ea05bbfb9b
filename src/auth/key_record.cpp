/*
 * Holds the rules that turn a key's fields from text into values and back, and the test of a model
 * against a key's list. Nothing here keeps state: bad input comes back as an error string or an
 * empty optional. The key store builds on these rules, checking names before it inserts a key and
 * writing its day columns with format_day, so parse_day must keep accepting what format_day
 * produces.
 */
#include "auth/key_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace varnhold::auth {

bool model_allowed(const std::vector<std::string>& models, std::string_view model, bool local_route) noexcept {
  const auto listed = [&](std::string_view word) { return std::ranges::find(models, word) != models.end(); };
  if (local_route) return models.empty() || listed(kLocalModel) || listed(kAnyModel) || listed(model);
  // "local" names a route, so a remote request for a model of that name does not pass on that
  // entry; it needs "*". An empty list refuses every remote request.
  return listed(kAnyModel) || (model != kLocalModel && listed(model));
}

std::expected<void, std::string> check_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::unexpected(std::string("a key name has 1 to 64 characters"));
  const bool plain = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!plain) return std::unexpected(std::string("a key name holds only letters, digits, '.', '_' and '-'"));
  return {};
}

std::expected<std::vector<std::string>, std::string> parse_models(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest, so the last item needs no
    // special case. An empty text or a trailing comma, as in "a,", yields an empty item and fails
    // below.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) return std::unexpected(std::string("--models has an empty model name"));
    if (std::ranges::any_of(item, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      return std::unexpected(std::string("--models has a control character"));
    // Drops repeats and keeps first-seen order: "b, a,b" gives b, a.
    if (std::ranges::find(out, item) == out.end()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned value = 0;
    const char* first = text.data() + at;
    const auto [end, ec] = std::from_chars(first, first + len, value);
    // The end check refuses a partly numeric field such as "20x4", where from_chars would stop at
    // the x without an error.
    if (ec != std::errc() || end != first + len) return std::nullopt;
    return value;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                        std::chrono::day(*d)};
  // Refuses days the calendar lacks, such as 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string format_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace varnhold::auth
