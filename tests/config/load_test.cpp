// Finding and reading the configuration file: search order, existence rules and
// read failures, in a temporary working directory with its own XDG_CONFIG_HOME.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"

namespace varnhold::config {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class EnvOverride {
 public:
  // The name is kept as a pointer, so it must outlive this object; the fixture passes literals.
  // The old value is copied, because a later setenv may invalidate what getenv returned.
  explicit EnvOverride(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // A variable that was not set before is removed again, not left as an empty string, which
  // programs can tell apart.
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh working directory; the process's working directory is restored afterwards.
class ConfigLoad : public testing::Test {
 protected:
  // The working directory is saved before it changes. XDG_CONFIG_HOME and HOME both point below
  // the test's root, so a configuration of the person running the tests is never found. Neither
  // folder is created here; a test that wants a file there writes it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders. Leftovers under the same name are removed next.
    root_ = fs::temp_directory_path() / ("varnhold-config-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    xdg_.set((root_ / "xdg").string());
    home_.set((root_ / "home").string());
    // The fallback messages arrive at this level, and tests compare them line by line.
    log::set_level(log::Level::Info);
    log::set_test_sink([this](log::Level, std::string_view component, std::string_view message) {
      lines_.push_back(std::string(component) + ": " + std::string(message));
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is. The
    // working directory is then restored before the folder that contains it is deleted.
    log::set_test_sink(nullptr);
    log::set_level(log::Level::Off);
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Writes a valid configuration whose local model name tells which file was loaded.
  void write_config(const fs::path& path, std::string_view model) {
    // A bare name such as "mine.yaml" has an empty parent path, which names no directory to
    // create. Made absolute first, its parent is the working directory.
    fs::create_directories(fs::absolute(path).parent_path());
    std::ofstream(path) << "llm:\n  model: \"" << model << "\"\n";
  }

  // Goes through the full search of Config::load. A failure comes back as text starting with
  // "error: ", so a comparison with a model name fails and prints the reason.
  std::string loaded_model(const fs::path& given) {
    auto config = Config::load(given);
    if (!config) return "error: " + config.error().diagnostic();
    return config->llm.model;
  }

  fs::path root_;
  fs::path old_cwd_;
  // Both are restored when the fixture is destroyed, which is after TearDown.
  EnvOverride xdg_{"XDG_CONFIG_HOME"};
  EnvOverride home_{"HOME"};
  std::vector<std::string> lines_;
};

// Files exist at all three places, so the result shows precedence and not just that one was found.
TEST_F(ConfigLoad, GivenPathWinsAndLogsNothing) {
  write_config("mine.yaml", "given");
  write_config("config/default.yaml", "default");
  write_config(root_ / "xdg/varnhold/config.yaml", "user");
  EXPECT_EQ(loaded_model("mine.yaml"), "given");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConfigLoad, MissingPathFallsBackToTheDefaultFile) {
  write_config("config/default.yaml", "default");
  // The user file is present as well, which shows that the default file in the working directory
  // comes before it.
  write_config(root_ / "xdg/varnhold/config.yaml", "user");
  EXPECT_EQ(loaded_model("varnhold.yaml"), "default");
  EXPECT_THAT(lines_, testing::ElementsAre(
                          R"(varnhold::config: Using default configuration from: "config/default.yaml")"));
}

TEST_F(ConfigLoad, ThenToTheUserFileUnderXdgConfigHome) {
  write_config(root_ / "xdg/varnhold/config.yaml", "user");
  // With a file under HOME too, the test shows that XDG_CONFIG_HOME is preferred when it is set.
  write_config(root_ / "home/.config/varnhold/config.yaml", "home");
  EXPECT_EQ(loaded_model("varnhold.yaml"), "user");
  EXPECT_THAT(lines_, testing::ElementsAre("varnhold::config: Using user configuration from: \"" +
                                           (root_ / "xdg/varnhold/config.yaml").string() + "\""));
}

TEST_F(ConfigLoad, RelativeXdgConfigHomeIsIgnoredForTheHomeDirectory) {
  // This file is where the relative value would lead from the working directory. Loading "home"
  // therefore means the value was ignored, not that nothing was there.
  write_config("rel/varnhold/config.yaml", "relative");
  write_config(root_ / "home/.config/varnhold/config.yaml", "home");
  xdg_.set("rel");
  EXPECT_EQ(loaded_model("varnhold.yaml"), "home");
}

TEST_F(ConfigLoad, NothingFoundNamesTheGivenPath) {
  // The search looks for config/default.yaml from the working directory only and does not descend
  // into other folders.
  write_config("elsewhere/config/default.yaml", "unused");
  auto config = Config::load("missing \"dir\"/x.yaml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(config.error().message(),
            R"(Configuration file not found: "missing \"dir\"/x.yaml". Create one from config/default.yaml)");
  // The path is quoted twice. In the message each inner quote has one backslash; the diagnostic
  // form quotes the whole message again, so the backslash and the quote are both escaped and three
  // backslashes stand before the quote.
  EXPECT_EQ(
      config.error().diagnostic(),
      R"(NotFound("Configuration file not found: \"missing \\\"dir\\\"/x.yaml\". Create one from config/default.yaml"))");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConfigLoad, DanglingSymlinkCountsAsMissing) {
  write_config("config/default.yaml", "default");
  // The link itself exists but its target does not, so the search goes on to the default file. The
  // second link has a target and is loaded like a plain file.
  fs::create_symlink("nowhere.yaml", "varnhold.yaml");
  EXPECT_EQ(loaded_model("varnhold.yaml"), "default");
  write_config("target.yaml", "through link");
  fs::create_symlink("target.yaml", "linked.yaml");
  EXPECT_EQ(loaded_model("linked.yaml"), "through link");
}

// A file that exists ends the search even when it cannot be read.
TEST_F(ConfigLoad, ExistingButUnreadableFileIsAFileReadError) {
  // A readable default file is in place, so a wrong fallback would succeed and be noticed.
  write_config("config/default.yaml", "default");
  fs::create_directory("dir.yaml");
  // The byte e9 starts a longer sequence in UTF-8, but a quotation mark follows it, so the text is
  // not valid.
  std::ofstream("latin1.yaml") << "llm:\n  model: \"caf\xe9\"\n";

  auto dir = Config::load("dir.yaml");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().diagnostic(), R"(FileRead(Os { code: 21, message: "Is a directory" }))");

  auto latin1 = Config::load("latin1.yaml");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().diagnostic(), R"(FileRead(InvalidData("stream did not contain valid UTF-8")))");
  EXPECT_EQ(latin1.error().message(),
            "Failed to read configuration file: stream did not contain valid UTF-8");

  if (::geteuid() != 0) {  // root reads any file
    write_config("locked.yaml", "locked");
    fs::permissions("locked.yaml", fs::perms::none);
    auto locked = Config::load("locked.yaml");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().diagnostic(), R"(FileRead(Os { code: 13, message: "Permission denied" }))");
  }
  // None of the failed loads logged a fallback to another file.
  EXPECT_TRUE(lines_.empty());
}

// Config::load_from_file reads exactly the path it is given, without a search. A missing file is
// therefore a FileRead error with code 2, where Config::load would report NotFound.
TEST_F(ConfigLoad, LoadFromFileValidatesAndReportsParseErrors) {
  // An empty bind address is well-formed YAML and is rejected by validation, whereas a
  // jpeg_quality of 300 already counts as a parse error.
  std::ofstream("bad.yaml") << "server:\n  bind: ''\n";
  std::ofstream("broken.yaml") << "image_pipeline:\n  jpeg_quality: 300\n";
  auto bad = Config::load_from_file("bad.yaml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().diagnostic(), R"(Validation("server.bind must not be empty"))");
  auto broken = Config::load("broken.yaml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ConfigError::Kind::Parse);
  auto missing = Config::load_from_file("missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().diagnostic(),
            R"(FileRead(Os { code: 2, message: "No such file or directory" }))");
}

}  // namespace
}  // namespace varnhold::config
