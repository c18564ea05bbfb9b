// The installed outputs in the JSON format: every console and file line is one JSON object.
// Its own binary, because the outputs can be installed once per process.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "log/daily_file.hpp"
#include "log/log.hpp"
#include "log/stdout_capture.hpp"

namespace varnhold::log {
namespace {

// A line that is not a JSON object fails the test and is left out of the result, so the caller's
// size check must pass before it indexes. The encoding flag makes RapidJSON reject invalid UTF-8,
// which it otherwise lets through.
std::vector<rapidjson::Document> parse_lines(const std::string& text) {
  std::vector<rapidjson::Document> docs;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
    EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << line;
    if (doc.IsObject()) docs.push_back(std::move(doc));
  }
  return docs;
}

TEST(InstalledJsonLogging, ConsoleAndFileLinesAreJsonObjectsWithTheRequestFields) {
  const auto dir = std::filesystem::temp_directory_path() / ("varnhold-json-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old_cwd = std::filesystem::current_path();
  // Has to happen before install, because the log file is given as a relative name and must land
  // in the scratch directory.
  std::filesystem::current_path(dir);

  // Capturing starts before the outputs are installed, so everything they print goes into the
  // pipe.
  CapturedStdout captured;
  // Colour is asked for and must not reach JSON lines.
  ASSERT_TRUE(install({.level = Level::Info, .colour = true, .file = "json.log", .format = Format::Json}));
  info(kMain, "Starting \"x\"\n");
  debug(kMain, {.request_id = "r-0"}, "filtered out");
  // A separate thread gives the second line a different thread number. Joining it before the flush
  // fixes the order of the two lines.
  std::thread([] {
    warn(kServer, {.request_id = "r-1", .api = "chat", .route = "remote", .model = "gpt-4o", .status = 429,
                   .elapsed_ms = 12.25},
         "Stream upstream returned non-2xx: {}", 429);
  }).join();
  // Lines must reach standard output before finish puts the old descriptor back, or they would
  // miss the pipe.
  flush();
  const std::string console = captured.finish();
  const auto lines = parse_lines(console);
  // The first message contains a newline, yet two calls still give two lines, because the newline
  // is escaped inside the JSON string. The debug call is below Info and adds none.
  ASSERT_EQ(lines.size(), 2u) << console;
  // 0x1b is the escape character that starts a terminal colour sequence.
  EXPECT_EQ(console.find('\x1b'), std::string::npos);

  EXPECT_STREQ(lines[0]["message"].GetString(), "Starting \"x\"\n");
  EXPECT_STREQ(lines[0]["level"].GetString(), "INFO");
  EXPECT_STREQ(lines[0]["target"].GetString(), "varnhold");
  // The first call passed no request fields, so the key is absent, not empty or null.
  EXPECT_FALSE(lines[0].HasMember("request_id"));
  EXPECT_NE(lines[0]["thread"].GetUint(), lines[1]["thread"].GetUint());

  EXPECT_STREQ(lines[1]["level"].GetString(), "WARN");
  EXPECT_STREQ(lines[1]["target"].GetString(), "varnhold::server");
  EXPECT_STREQ(lines[1]["message"].GetString(), "Stream upstream returned non-2xx: 429");
  EXPECT_STREQ(lines[1]["request_id"].GetString(), "r-1");
  EXPECT_STREQ(lines[1]["api"].GetString(), "chat");
  EXPECT_STREQ(lines[1]["route"].GetString(), "remote");
  EXPECT_STREQ(lines[1]["model"].GetString(), "gpt-4o");
  EXPECT_EQ(lines[1]["status"].GetUint(), 429u);
  // 12.25 has an exact binary form, so exact comparison is sound here.
  EXPECT_EQ(lines[1]["elapsed_ms"].GetDouble(), 12.25);
  EXPECT_FALSE(lines[1].HasMember("intent"));

  // The file holds the very same lines, thread included.
  std::ifstream in(daily_file_name("json.log", std::chrono::system_clock::now()));
  std::stringstream file_text;
  file_text << in.rdbuf();
  EXPECT_EQ(file_text.str(), console);

  // The working directory is restored first, as the scratch directory is about to be deleted.
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnhold::log
