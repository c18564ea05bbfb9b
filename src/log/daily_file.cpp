/*
 * Appends each line to the file named after its UTC date, closing the old file and opening the
 * next when the computed name changes.
 */
#include "log/daily_file.hpp"

#include <fmt/format.h>

#include <ctime>

namespace varnhold::log {

std::string daily_file_name(std::string_view base, Clock::time_point time) {
  const std::time_t whole = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{}.{:04}-{:02}-{:02}", base, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

DailyFile::~DailyFile() {
  if (file_) std::fclose(file_);
}

void DailyFile::write(Clock::time_point time, std::string_view text) {
  std::string name = daily_file_name(base_.native(), time);
  if (name != current_name_) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(name.c_str(), "a");
    // Remembered even when fopen fails, so a failing path is not tried again for every line.
    current_name_ = std::move(name);
  }
  if (file_) std::fwrite(text.data(), 1, text.size(), file_);
}

void DailyFile::flush() {
  if (file_) std::fflush(file_);
}

}  // namespace varnhold::log
