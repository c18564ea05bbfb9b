/*
 * Checks how a level name is parsed and how the process-wide level then decides which calls
 * produce a message. The filter tests install a sink that records each message that passes, so
 * they look at the effect of a call and not just at enabled. Level and sink are global state
 * shared by all tests in the process, which is why the fixture resets both after each one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log/log.hpp"

namespace varnhold::log {
namespace {

TEST(ParseLevel, AcceptsTheLevelNamesInAnyAsciiCase) {
  const std::pair<const char*, Level> valid[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"info", Level::Info}, {"Info", Level::Info},
      {"wArN", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},   {"OFF", Level::Off},
  };
  for (const auto& [text, level] : valid) EXPECT_EQ(parse_level(text), level) << text;

  // The whole text must be one name: no trimming, prefixes, lists or per-target settings. The last
  // entry would become "info" only under case folding beyond ASCII.
  const char* invalid[] = {"",    "warning",    "information",    " info",      "info ",
                           "inf", "debug,info", "varnhold=debug", "\xc4\xb0nfo" /* dotted capital I */};
  for (const char* text : invalid) EXPECT_EQ(parse_level(text), std::nullopt) << text;
}

// Captures what passes the filter through the test sink; no outputs installed.
class LevelFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_sink([this](Level level, std::string_view component, std::string_view message) {
      // Levels other than Error and Warn are recorded as "?", so one that slips through shows up
      // as a mismatch.
      seen_.push_back(std::string(level == Level::Error  ? "E"
                                  : level == Level::Warn ? "W"
                                                         : "?") +
                      " " + std::string(component) + " " + std::string(message));
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
    set_test_sink(nullptr);
    set_level(Level::Off);
  }
  std::vector<std::string> seen_;
};

TEST_F(LevelFilter, LetsTheLevelAndMoreSevereOnesThrough) {
  set_level(Level::Warn);
  EXPECT_FALSE(enabled(Level::Trace));
  EXPECT_FALSE(enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Error));
  info(kServer, "dropped {}", 1);
  warn(kServer, "kept {}", 2);
  error(kMain, "kept {:.1f}", 3.14);
  // The order is that of the calls, and {:.1f} turns 3.14 into 3.1.
  EXPECT_EQ(seen_, (std::vector<std::string>{"W varnhold::server kept 2", "E varnhold kept 3.1"}));
}

TEST_F(LevelFilter, OffLetsNothingThrough) {
  set_level(Level::Off);
  // Off is in the list because comparing it with a threshold of Off would find them equal; it must
  // still not count as enabled.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off})
    EXPECT_FALSE(enabled(l));
  error(kMain, "never");
  write(Level::Off, kMain, "never either");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace varnhold::log
