// The installed process-wide outputs: the only test in this binary that installs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log/daily_file.hpp"
#include "log/log.hpp"
#include "log/stdout_capture.hpp"

namespace varnhold::log {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(InstalledLogging, ConsoleAndDailyFileCarryWholeLinesFromManyThreads) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("varnhold-install-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  CapturedStdout captured;
  ASSERT_TRUE(install({Level::Debug, false, "test.log"}));
  EXPECT_FALSE(install({Level::Trace, false, std::nullopt}));  // once per process
  EXPECT_FALSE(enabled(Level::Trace));

  info(kMain, "first line");
  // The pretty layout shows no request fields: the line is what the plain call prints.
  info(kMain, {.request_id = "r-1", .api = "chat", .status = 200, .elapsed_ms = 1.5}, "with fields {}", 2);
  trace(kMain, {.request_id = "r-2"}, "filtered out");
  trace(kMain, "filtered out");
  // Lines longer than a pipe's atomic write size, from several threads at once.
  const std::string long_text(10000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) warn(kServer, "t{} n{} {}", t, n, long_text);
    });
  for (auto& t : threads) t.join();
  flush();
  const auto lines = split_lines(captured.finish());

  ASSERT_EQ(lines.size(), 82u);
  // The regular expression sees only the head of a line: libstdc++ matches recursively and
  // would exhaust the stack on a 10,000-character message.
  const std::regex console_head(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN) ThreadId\((\d\d+)\) (varnhold|varnhold::server):)");
  const std::regex warn_message("t[0-3] n[0-9]+ ");
  std::set<std::string> thread_ids;
  for (const auto& l : lines) {
    const auto colon = l.find(": ");
    ASSERT_NE(colon, std::string::npos) << l.substr(0, 120);
    const std::string head = l.substr(0, colon + 1);
    const std::string message = l.substr(colon + 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, console_head)) << head;
    thread_ids.insert(m[2]);
    if (m[1] == " WARN") {
      const auto x_run = message.find('x');
      ASSERT_NE(x_run, std::string::npos);
      EXPECT_TRUE(std::regex_match(message.substr(0, x_run), warn_message)) << message.substr(0, 20);
      EXPECT_EQ(message.substr(x_run), long_text);
    }
  }
  EXPECT_TRUE(lines[0].ends_with(" INFO ThreadId(01) varnhold: first line")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO ThreadId(01) varnhold: with fields 2")) << lines[1];
  EXPECT_EQ(thread_ids.size(), 5u);

  // The file holds the same lines without the thread.
  std::ifstream in(daily_file_name("test.log", std::chrono::system_clock::now()));
  std::stringstream file_text;
  file_text << in.rdbuf();
  const auto file_lines = split_lines(file_text.str());
  ASSERT_EQ(file_lines.size(), lines.size());
  std::multiset<std::string> console_without_thread, in_file(file_lines.begin(), file_lines.end());
  for (const auto& l : lines) {
    std::string without = l;
    const auto at = without.find(" ThreadId(");
    if (at != std::string::npos) without.erase(at, without.find(')', at) - at + 1);
    console_without_thread.insert(without);
  }
  EXPECT_EQ(in_file, console_without_thread);
  EXPECT_EQ(dropped_file_lines(), 0u);

  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnhold::log
