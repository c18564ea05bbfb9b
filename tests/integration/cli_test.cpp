// Runs the built executable: command line, exit statuses, "Error: " lines,
// the log filter's precedence, colour and the daily log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "integration/run_process.hpp"

namespace varnhold::testing {
namespace {

namespace fs = std::filesystem;

// A configuration that loads but makes the server stop right after the start-up lines.
constexpr const char* kStopsAfterStartup = "server:\n  bind: \"localhost:8080\"\n";
// The whole of stderr for a run with kStopsAfterStartup: the configuration loads, but a host name
// is not a socket address, so binding fails with status 1.
constexpr const char* kBadBindError =
    "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n";
// Part of a line logged at info level, so its presence tells whether the filter in force lets info
// through.
constexpr const char* kStarting = "Starting VARNHOLD v0.1.0";

// An empty working directory and empty home and per-user configuration
// directories, so that no configuration file is found by accident.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("VARNHOLD_BINARY");
    // A non-empty VARNHOLD_BINARY wins over the path compiled in, so the same tests can run
    // against another executable.
    binary_ = binary && *binary ? binary : VARNHOLD_BUILT_BINARY;
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    // The process id and the test's name keep tests that run side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("varnhold-cli-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed may have left a directory of this name.
    fs::remove_all(root_);
    for (const char* d : {"work", "home", "xdg"}) fs::create_directories(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path work() const { return root_ / "work"; }

  void write_file(const fs::path& relative, const std::string& text) {
    fs::create_directories((work() / relative).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the program starts.
    std::ofstream(work() / relative) << text;
  }

  // The map is the child's whole environment, so a LOG_LEVEL, CONFIG or NO_COLOR set for the test
  // run does not reach the program. emplace keeps an existing entry, so a test may pass its own
  // HOME.
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", (root_ / "home").string());
    env.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    return run_process(binary_, args, env, work());
  }

  std::string binary_;
  fs::path root_;
};

TEST_F(Cli, VersionPrintsNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.exit_status, 0) << flag;
    // The name and version first, then the allocator and the libraries of the build.
    EXPECT_TRUE(r.out.starts_with("varnhold 0.1.0\n")) << flag << r.out;
    // The newline in front requires the allocator to start a line of its own.
    EXPECT_NE(r.out.find("\nallocator: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_F(Cli, HelpShowsDescriptionOptionsEnvironmentAndDefault) {
  for (const char* flag : {"--help", "-h"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* expected :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
          "-c,--config", "Configuration file path", "varnhold.yaml", "CONFIG", "-l,--log-level",
          "Log level (trace, debug, info, warn, error)", "LOG_LEVEL", "-h,--help", "-V,--version"})
      EXPECT_NE(r.out.find(expected), std::string::npos) << flag << " lacks " << expected << "\n" << r.out;
  }
}

TEST_F(Cli, UsageErrorsExitWithTwoAndWriteOnlyToStderr) {
  // Unknown options, stray arguments, and options that lack their value. Status 2 sets these apart
  // from failures of the configuration or the server, which end with 1.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},  {"-x"}, {"stray"},       {"-c", "a.yaml", "stray"},
      {"--config"}, {"-c"}, {"--log-level"}, {"-l"},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

TEST_F(Cli, ConfigurationFailingValidationEndsWithItsDiagnostic) {
  // Both values are empty, but only the first problem is reported.
  write_file("varnhold.yaml", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n");
  const auto r = run({}, {{"LOG_LEVEL", "trace"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: Validation(\"server.bind must not be empty\")\n");
  // Nothing is logged even at trace level: validation fails before the first log line.
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, MissingConfigurationNamesThePathFromOptionEnvironmentOrDefault) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* named;
  };
  // The option beats CONFIG, which beats the default name. In the last row each quote is escaped
  // once with the path and again with the whole message: " becomes \" and then \\\", three
  // backslashes and a quote.
  const Case cases[] = {
      {{"-c", "x.yaml"}, {}, "x.yaml"},
      {{}, {}, "varnhold.yaml"},
      {{}, {{"CONFIG", "from-env.yaml"}}, "from-env.yaml"},
      {{"--config", "from-option.yaml"}, {{"CONFIG", "from-env.yaml"}}, "from-option.yaml"},
      {{"--config=with \"quote\".yaml"}, {}, "with \\\\\\\"quote\\\\\\\".yaml"},  // quoted twice
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, 1) << c.named;
    EXPECT_EQ(r.err, std::string("Error: NotFound(\"Configuration file not found: \\\"") + c.named +
                         "\\\". Create one from config/default.yaml\")\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, ServerFailureComesAfterTheStartupLines) {
  write_file("varnhold.yaml", kStopsAfterStartup);
  // Without this the lines would hold colour codes and the pattern would not match.
  const auto r = run({}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, kBadBindError);
  const std::regex startup(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(01\) varnhold: Starting VARNHOLD v0\.1\.0
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(01\) varnhold: Configuration loaded from: "varnhold\.yaml"
(.*\n)*)");
  // regex_match covers the whole output, so the two lines must come first and in this order; the
  // last group lets further complete lines follow.
  EXPECT_TRUE(std::regex_match(r.out, startup)) << r.out;
}

// The service's allocations must come from mimalloc, not merely link it: a link order that puts
// the C library first would silently fall back to glibc's malloc.
TEST_F(Cli, DebugLogNamesTheAllocatorInUse) {
  write_file("varnhold.yaml", kStopsAfterStartup);
  // The allocator is looked for in the debug output, so the level is raised from the default info.
  const auto r = run({"--log-level", "debug"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_status, 1);
#ifdef VARNHOLD_EXPECT_MIMALLOC
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(varnhold: Memory allocator: mimalloc \d+\.\d+\.\d+\n)")))
      << r.out;
#else
  EXPECT_NE(r.out.find("varnhold: Memory allocator: glibc malloc\n"), std::string::npos) << r.out;
#endif
}

TEST_F(Cli, LoadedFromNamesTheGivenPathWhenTheDefaultFileWasUsed) {
  // Only config/default.yaml exists. The program falls back to it, yet the log names the path that
  // was asked for.
  write_file("config/default.yaml", kStopsAfterStartup);
  const auto r = run({"-c", "missing.yaml"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, kBadBindError);
  EXPECT_NE(r.out.find("varnhold: Configuration loaded from: \"missing.yaml\"\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Using default configuration"), std::string::npos);
}

TEST_F(Cli, LogFilterComesFromOptionThenEnvironmentThenConfigurationAndFallsBackToInfo) {
  struct Case {
    const char* config_level;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool info_shown;
  };
  // The first source that is present decides, even when its text is invalid. With "error"
  // configured and LOG_LEVEL=verbose the level becomes info; it does not go back to "error".
  const Case cases[] = {
      {"info", {}, {}, true},
      {"warn", {}, {}, false},
      {"WARN", {}, {}, false},
      {"off", {}, {}, false},
      {"warn", {}, {{"LOG_LEVEL", "debug"}}, true},
      {"info", {}, {{"LOG_LEVEL", "error"}}, false},
      {"info", {"--log-level", "warn"}, {{"LOG_LEVEL", "debug"}}, false},
      {"warn", {"-l", "trace"}, {{"LOG_LEVEL", "error"}}, true},
      {"warn", {"--log-level", "loud"}, {}, true},  // invalid text: info, not the configured level
      {"error", {}, {{"LOG_LEVEL", "verbose"}}, true},
      {"nonsense", {}, {}, true},
  };
  for (const auto& c : cases) {
    write_file("varnhold.yaml",
               std::string(kStopsAfterStartup) + "logging:\n  level: \"" + c.config_level + "\"\n");
    auto env = c.env;
    env.emplace("NO_COLOR", "1");
    const auto r = run(c.args, env);
    // args is either empty or an option followed by its value, so args[1] is the level asked for.
    const std::string label = std::string(c.config_level) + (c.args.empty() ? "" : " " + c.args[1]) +
                              (c.env.empty() ? "" : " env " + c.env.begin()->second);
    EXPECT_EQ(r.exit_status, 1) << label;
    EXPECT_EQ(r.err, kBadBindError) << label;
    EXPECT_EQ(r.out.find(kStarting) != std::string::npos, c.info_shown) << label << "\n" << r.out;
    // "off" must silence stdout completely, while the error above still reaches stderr.
    if (std::string_view(c.config_level) == "off") {
      EXPECT_EQ(r.out, "") << label;
    }
  }
}

TEST_F(Cli, NoColorSetToANonEmptyValueTurnsColourOff) {
  write_file("varnhold.yaml", kStopsAfterStartup);
  // Output is coloured by default although stdout is a pipe here. An empty NO_COLOR counts as
  // unset, and "false" turns colour off because only being non-empty matters.
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{}, true}, {{{"NO_COLOR", ""}}, true}, {{{"NO_COLOR", "1"}}, false}, {{{"NO_COLOR", "false"}}, false}};
  for (const auto& [env, coloured] : cases) {
    const auto r = run({}, env);
    // Without this, a run that printed nothing would pass as uncoloured.
    ASSERT_NE(r.out.find(kStarting), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, coloured) << r.out;
  }
}

TEST_F(Cli, LogFileInTheWorkingDirectoryGetsTheConsoleLinesWithoutThreads) {
  // Today's date in UTC, since system_clock counts from the Unix epoch in UTC; the log file's name
  // ends in it.
  const auto date = [] {
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{days};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    return std::string(buf);
  };
  write_file("varnhold.yaml", std::string(kStopsAfterStartup) + "logging:\n  file: \"app.log\"\n");
  for (const char* no_colour : {"1", ""}) {
    // The run may cross midnight, so the date is taken on both sides and the file may carry
    // either.
    const std::string before = date();
    const auto r = run({}, {{"NO_COLOR", no_colour}});
    const std::string after = date();
    EXPECT_EQ(r.exit_status, 1);
    fs::path file = work() / ("app.log." + after);
    if (!fs::exists(file)) file = work() / ("app.log." + before);
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_NE(r.out.find(kStarting), std::string::npos);
    // Only the thread part is cut, with the colour codes directly around it: "INFO ThreadId(01)
    // varnhold:" becomes "INFO varnhold:". Other colour codes stay, so the file is coloured
    // whenever the console is.
    EXPECT_EQ(text.str(),
              std::regex_replace(r.out, std::regex(R"( (\x1b\[[0-9;]*m)?ThreadId\(\d+\)(\x1b\[0m)?)"), ""));
    // The second pass would otherwise find the first pass's lines in the same file.
    fs::remove(file);
  }
}

TEST_F(Cli, AnUnopenableLogFileCostsTheFileOutputOnly) {
  write_file("varnhold.yaml",
             std::string(kStopsAfterStartup) + "logging:\n  file: \"no-such-dir/app.log\"\n");
  const auto r = run({}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, kBadBindError);
  EXPECT_NE(r.out.find("varnhold: Configuration loaded from: \"varnhold.yaml\"\n"), std::string::npos)
      << r.out;
  // The missing directory is not created on the way.
  EXPECT_FALSE(fs::exists(work() / "no-such-dir"));
}

}  // namespace
}  // namespace varnhold::testing
