#pragma once
// Builds one log line in the shared layout; pure functions, safe from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace varnhold::log {

using Clock = std::chrono::system_clock;

// "2025-01-31T09:05:00.123456Z"
std::string format_timestamp(Clock::time_point time);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR"
std::string_view level_label(Level level);

struct LineParts {
  Clock::time_point time;
  Level level;
  std::string_view component;
  std::string_view message;
  std::optional<unsigned> thread_number;  // console lines only
};

// The whole line including the trailing newline; with `colour` the level, the
// timestamp, the thread and the component carry terminal escape sequences.
std::string format_line(const LineParts& parts, bool colour);

}  // namespace varnhold::log
