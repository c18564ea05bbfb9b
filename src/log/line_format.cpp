/*
 * Lays out a log line as text: UTC timestamp, level, optional thread number, component and
 * message. format_line gets the timestamp and the padded label from the two helpers and, when
 * asked, wraps the parts in terminal escapes. The views returned for labels and colours point to
 * string literals, so they stay valid for the whole run.
 */
#include "log/line_format.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace varnhold::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";  // magenta
    case Level::Debug:
      return "\x1b[34m";  // blue
    case Level::Info:
      return "\x1b[32m";  // green
    case Level::Warn:
      return "\x1b[33m";  // yellow
    case Level::Error:
      return "\x1b[1;31m";  // bold red
    case Level::Off:
      break;
  }
  return "";
}

}  // namespace

std::string format_timestamp(Clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: -0.25 s
  // splits into -1 s and 750000 microseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

std::string_view level_label(Level level) {
  // Indexed by the numeric value of the level with no range check, so the labels must stand in the
  // order of the enumerators. Equal widths keep the columns aligned.
  static constexpr std::array<std::string_view, 6> kLabels = {"TRACE", "DEBUG", " INFO",
                                                              " WARN", "ERROR", "  OFF"};
  return kLabels[static_cast<std::size_t>(level)];
}

std::string format_line(const LineParts& parts, bool colour) {
  std::string line;
  line.reserve(64 + parts.component.size() + parts.message.size());
  auto out = std::back_inserter(line);
  const std::string timestamp = format_timestamp(parts.time);
  std::string_view label = level_label(parts.level);
  // The padding stays outside the escapes so that a coloured line without its
  // escapes equals the plain one.
  const std::size_t name_start = label.find_first_not_of(' ');
  // " INFO" splits into one space and "INFO"; "ERROR" has an empty padding.
  const std::string_view padding = label.substr(0, name_start);
  const std::string_view name = label.substr(name_start);

  if (colour) {
    fmt::format_to(out, "{}{}{} {}{}{}{}", kDim, timestamp, kReset, padding, level_colour(parts.level), name,
                   kReset);
    // The number is padded to two digits, so thread 3 shows as ThreadId(03); without a number the
    // part is left out, along with its space.
    if (parts.thread_number) fmt::format_to(out, " {}ThreadId({:02}){}", kDim, *parts.thread_number, kReset);
    // The message follows the reset, so it appears in the terminal's normal style.
    fmt::format_to(out, " {}{}:{} {}\n", kDim, parts.component, kReset, parts.message);
  } else {
    fmt::format_to(out, "{} {}", timestamp, label);
    if (parts.thread_number) fmt::format_to(out, " ThreadId({:02})", *parts.thread_number);
    fmt::format_to(out, " {}: {}\n", parts.component, parts.message);
  }
  return line;
}

}  // namespace varnhold::log
