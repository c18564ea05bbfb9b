/*
 * Runs the keys command in-process through run_keys, with captured output streams and a fixed
 * current time, on a config and key file in a temporary folder. Keys added by one run are seen by
 * the next through that file. The tests hold the command to three exit codes: 0 for success, 1
 * when a well-formed command cannot be carried out, and 2 for wrong usage.
 */
#include "auth/keys_cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "auth/digest.hpp"
#include "auth/temp_dir.hpp"

namespace varnhold::auth {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;

struct Outcome {
  int status;
  std::string out, err;
};

// Gives each test its own folder, so keys do not leak between tests. Only the config is written
// here; the key file is left for the command to create, which the usage test depends on.
class KeysCommand : public ::testing::Test {
 protected:
  KeysCommand() {
    config_ = (dir_.path() / "varnhold.yaml").string();
    keys_ = (dir_.path() / "keys.sqlite3").string();
    std::ofstream(config_) << "auth:\n  mode: keys\n  keys_path: " << keys_ << "\n";
  }

  // Puts "keys" in front and the config path at the end, so {"list"} runs as: keys list --config
  // <path>. Pass false for with_config when the test gives its own --config or needs none.
  Outcome run(std::vector<std::string> args, bool with_config = true) {
    args.insert(args.begin(), "keys");
    if (with_config) {
      args.push_back("--config");
      args.push_back(config_);
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on. The
    // closing null is not counted in the size passed on, as with main's argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const int status = run_keys(static_cast<int>(args.size()), argv.data(), out, err, kNow);
    return {status, out.str(), err.str()};
  }

  testing::TempDir dir_;
  std::string config_, keys_;
};

TEST_F(KeysCommand, AddListRevokeNeverShowsAKeyAgain) {
  const Outcome added = run({"add", "ci-bot", "--models", "gpt-4o,local", "--rpm", "30", "--daily-tokens", "50000",
                         "--expires", "2024-06-01"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("vh-"));
  ASSERT_EQ(added.out.back(), '\n');
  const std::string key = added.out.substr(0, added.out.size() - 1);
  EXPECT_EQ(key.find('\n'), std::string::npos);  // the key alone on its line
  EXPECT_EQ(added.err.find(key), std::string::npos);

  ASSERT_EQ(run({"add", "other"}).status, 0);
  const Outcome listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string all = listed.out + listed.err;
  // Searched without its three-character "vh-" prefix, so a listing that drops the prefix is
  // caught too.
  EXPECT_EQ(all.find(key.substr(3)), std::string::npos);
  std::string hex;
  for (const auto b : sha256(key)) hex += fmt::format("{:02x}", b);
  // The first 16 hex digits stand for 8 bytes of the digest, so a digest cut down to that length
  // would also be found.
  EXPECT_EQ(all.find(hex.substr(0, 16)), std::string::npos);
  for (const char* shown : {"ci-bot", "gpt-4o,local", "30", "50000", "2024-06-01", "active", "other"})
    EXPECT_NE(listed.out.find(shown), std::string::npos) << shown;

  ASSERT_EQ(run({"revoke", "ci-bot"}).status, 0);
  const Outcome after = run({"list"});
  EXPECT_NE(after.out.find("revoked"), std::string::npos);
  // Revoking twice, revoking an unknown name and adding a taken name are valid usage that the
  // stored keys rule out, hence 1 and not 2.
  EXPECT_EQ(run({"revoke", "ci-bot"}).status, 1);
  EXPECT_EQ(run({"revoke", "nobody"}).status, 1);
  EXPECT_EQ(run({"add", "other"}).status, 1);
}

TEST_F(KeysCommand, UsageErrorsExitTwoAndTouchNothing) {
  // run still appends --config to each row, so the empty row tests a missing subcommand and not an
  // empty command line. 2024-02-30 has the right shape but is no calendar date.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"rotate"},
      {"add"},
      {"revoke"},
      {"add", "x", "--rpm", "0"},
      {"add", "x", "--rpm", "many"},
      {"add", "x", "--daily-tokens", "-5"},
      {"add", "x", "--expires", "2024-02-30"},
      {"add", "x", "--expires", "2024-05-01"},  // today: not later
      {"add", "x", "--models", "a,,b"},
      {"add", "bad name"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Error"), std::string::npos);
  }
  EXPECT_TRUE(testing::read_bytes(keys_).empty());  // not even created
}

TEST_F(KeysCommand, HelpAndFailures) {
  const Outcome help = run({"--help"}, false);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("revoke"), std::string::npos);

  // The fixture's config is left out so that the absent path is the only one given.
  const Outcome missing = run({"list", "--config", (dir_.path() / "absent.yaml").string()}, false);
  EXPECT_EQ(missing.status, 1);

  // Reopening the config truncates it, so this keys_path replaces the fixture's. Its parent is
  // made a regular file on the next line, so no key file can be created beneath it.
  std::ofstream(config_) << "auth:\n  keys_path: " << (dir_.path() / "file-not-dir" / "k.sqlite3").string() << "\n";
  std::ofstream(dir_.path() / "file-not-dir") << "x";
  const Outcome unusable = run({"add", "x"});
  EXPECT_EQ(unusable.status, 1);
  // A key that could not be stored must not be printed, or the user would hold one that does not
  // work.
  EXPECT_TRUE(unusable.out.empty());
}

}  // namespace
}  // namespace varnhold::auth
