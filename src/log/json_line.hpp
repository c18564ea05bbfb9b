#pragma once
// Builds one log line as a JSON object; pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "log/line_format.hpp"
#include "log/log.hpp"

namespace varnhold::log {

// Appends `text` as a JSON string, quotes included: `"` and `\` escaped, control characters
// (and DEL) as \n, \t, ... or \u00XX, and each invalid UTF-8 sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

struct JsonLineParts {
  Clock::time_point time;
  Level level;
  unsigned thread_number;
  std::string_view component;
  std::string_view message;
  const RequestFields* fields = nullptr;  // nothing: a line that belongs to no request
  bool include_request_id = true;
};

// {"ts":...,"level":"INFO","thread":1,"target":...,"message":...[, request fields]}\n
// Numbers that are not finite are written as null.
std::string format_json_line(const JsonLineParts& parts);

}  // namespace varnhold::log
