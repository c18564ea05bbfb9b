// The built binary: init, doctor and completion as a user runs them, --version and --help.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/fake_server.hpp"
#include "integration/run_process.hpp"

namespace varnhold::testing {
namespace {

namespace fs = std::filesystem;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("VARNHOLD_BINARY");
    binary_ = binary && *binary ? binary : VARNHOLD_BUILT_BINARY;
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    root_ = fs::temp_directory_path() / ("varnhold-commands-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"work", "home", "xdg"}) fs::create_directories(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }

  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", (root_ / "home").string());
    env.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    return run_process(binary_, args, env, root_ / "work");
  }

  std::string binary_;
  fs::path root_;
};

TEST_F(Commands, InitWritesTheUserFileOnceThenDoctorReadsIt) {
  FakeServer model([](const ReceivedRequest& request, FakeConnection& conn) {
    if (request.target == "/v1/models") conn.respond(200, R"({"data":[{"id":"qwen-7b"}]})");
    else conn.respond(404, "{}");
  });
  const std::map<std::string, std::string> env = {{"VARNHOLD_INIT_PORTS", std::to_string(model.port())},
                                                  {"OPENAI_API_KEY", "sk-commands-secret"}};
  const auto first = run({"init"}, env);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const fs::path written = root_ / "xdg" / "varnhold" / "config.yaml";
  ASSERT_TRUE(fs::exists(written)) << first.out;
  EXPECT_NE(first.out.find("export OPENAI_BASE_URL=http://"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("commands-secret"), std::string::npos);

  const auto again = run({"init"}, env);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;

  // doctor finds the per-user file as the service does; the remote upstreams are out of reach
  // here, so the verdicts are read, not all required to pass.
  const auto doctor = run({"doctor", "--json"});
  rapidjson::Document json;
  json.Parse(doctor.out.c_str());
  ASSERT_FALSE(json.HasParseError()) << doctor.out;
  ASSERT_TRUE(json["checks"].IsArray());
  EXPECT_EQ(json["ok"].GetBool(), doctor.exit_status == 0);
  bool model_ok = false;
  for (const auto& check : json["checks"].GetArray())
    if (std::string(check["name"].GetString()) == "local model") model_ok = std::string(check["status"].GetString()) == "ok";
  EXPECT_TRUE(model_ok) << doctor.out;
}

TEST_F(Commands, DoctorExitsOneOnABadFileAndTwoOnABadOption) {
  std::ofstream(root_ / "work" / "bad.yaml") << "server: [\n";
  const auto bad = run({"doctor", "--config", "bad.yaml"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out.rfind("fail  config", 0), 0u) << bad.out;
  EXPECT_EQ(run({"doctor", "--nope"}).exit_status, 2);
}

TEST_F(Commands, VersionHelpAndCompletion) {
  const auto version = run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("varnhold 0.1.0\nallocator: ", 0), 0u) << version.out;
  for (const char* library : {"libcurl ", "SQLite ", "OpenSSL/"})
    EXPECT_NE(version.out.find(library), std::string::npos) << version.out;

  const auto help = run({"--help"});
  for (const char* command : {"init ", "doctor ", "completion "})
    EXPECT_NE(help.out.find(command), std::string::npos) << help.out;
  const auto init_help = run({"init", "--help"});
  EXPECT_EQ(init_help.exit_status, 0);
  for (const char* option : {"--config", "--force", "--write-keys"})
    EXPECT_NE(init_help.out.find(option), std::string::npos) << init_help.out;

  const auto bash = run({"completion", "bash"});
  EXPECT_EQ(bash.exit_status, 0);
  EXPECT_NE(bash.out.find("complete -F _varnhold varnhold"), std::string::npos);
  EXPECT_EQ(run({"completion", "tcsh"}).exit_status, 2);
}

}  // namespace
}  // namespace varnhold::testing
