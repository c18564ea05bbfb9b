/*
 * Checks that log lines are sorted into files by the UTC date of their own timestamps, not by the
 * time of the run. The naming function is tested alone first; then a DailyFile writes with
 * hand-made times inside a scratch directory, and the files are read back from disk. Reading
 * follows a flush or the destruction of the DailyFile, so buffered text has reached the file by
 * then.
 */
#include "log/daily_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varnhold::log {
namespace {

using namespace std::chrono;

// sys_days is midnight UTC, so the parts add up to a UTC instant whatever the machine's time zone.
Clock::time_point at(year_month_day day, hours h, minutes m, seconds s, milliseconds ms = milliseconds{0}) {
  return sys_days{day} + h + m + s + ms;
}

// A file that cannot be opened reads as empty text, which fails a comparison with expected
// content.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DailyFileName, UsesTheUtcDateOfTheLine) {
  // The first two cases lie one millisecond apart on either side of midnight and must get
  // different names.
  const std::pair<Clock::time_point, const char*> cases[] = {
      {at(2025y / January / 31, 23h, 59min, 59s, 999ms), "varnhold.log.2025-01-31"},
      {at(2025y / February / 1, 0h, 0min, 0s), "varnhold.log.2025-02-01"},
      {at(2024y / February / 29, 12h, 0min, 0s), "varnhold.log.2024-02-29"},
      {at(1999y / December / 31, 23h, 59min, 59s), "varnhold.log.1999-12-31"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(daily_file_name("varnhold.log", time), expected);
}

// A scratch directory that is the working directory for the test.
class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("varnhold-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, since some systems refuse to remove a current
    // directory.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_cwd_;
};

TEST_F(DailyFileTest, StartsANewFileAtUtcMidnightAndAppendsToAnExistingDay) {
  {
    // The inner block closes this stream, so its text is on disk before the same file is opened
    // for appending.
    std::ofstream earlier("app.log.2025-01-31");
    earlier << "from an earlier run\n";
  }
  {
    DailyFile file("app.log");
    file.write(at(2025y / January / 31, 23h, 59min, 59s, 900ms), "last of the day\n");
    file.write(at(2025y / February / 1, 0h, 0min, 0s, 100ms), "first of the next\n");
    file.write(at(2025y / February / 1, 0h, 0min, 1s), "second of the next\n");
  }
  EXPECT_EQ(read(dir_ / "app.log.2025-01-31"), "from an earlier run\nlast of the day\n");
  EXPECT_EQ(read(dir_ / "app.log.2025-02-01"), "first of the next\nsecond of the next\n");
  // Exactly two entries: one per day, and no bare app.log beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(DailyFileTest, AnUnopenableFileDropsItsLinesAndTheNextDayIsTriedAgain) {
  // A directory in the way of the first day's file.
  std::filesystem::create_directory("app.log.2025-01-31");
  DailyFile file("app.log");
  // Opening fails because the name belongs to a directory. The write must neither throw nor stop
  // the next day's line from opening its own file.
  file.write(at(2025y / January / 31, 10h, 0min, 0s), "lost\n");
  file.flush();
  file.write(at(2025y / February / 1, 10h, 0min, 0s), "kept\n");
  file.flush();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "app.log.2025-01-31"));
  EXPECT_EQ(read(dir_ / "app.log.2025-02-01"), "kept\n");
}

}  // namespace
}  // namespace varnhold::log
