#pragma once
// The daily log file: `<base>.<YYYY-MM-DD>` by the UTC date of each line, a new
// file when that date changes. Owned and used by the background writer thread only.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "log/line_format.hpp"

namespace varnhold::log {

// "varnhold.log" at 2025-01-31T23:59:59Z -> "varnhold.log.2025-01-31"
std::string daily_file_name(std::string_view base, Clock::time_point time);

class DailyFile {
 public:
  explicit DailyFile(std::filesystem::path base) : base_(std::move(base)) {}
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  ~DailyFile();

  // Appends `text` to the file of `time`'s UTC date. A file that cannot be
  // opened drops the lines of its day; opening is tried again on the next day.
  void write(Clock::time_point time, std::string_view text);
  // Hands buffered bytes to the operating system.
  void flush();

 private:
  std::filesystem::path base_;
  std::string current_name_;  // name of the day last opened (or tried)
  std::FILE* file_ = nullptr;
};

}  // namespace varnhold::log
