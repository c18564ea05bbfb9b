// `varnhold doctor` against a fake local model server and fake upstreams on loopback: one setup
// per row, each broken in one way, and the verdicts and exit status it must give.
#include <gtest/gtest.h>

#include "fakes/chat_answers.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>

#include "fakes/fake_server.hpp"
#include "setup/doctor.hpp"

namespace varnhold::setup {
namespace {

using varnhold::testing::closed_port;

namespace fs = std::filesystem;
using varnhold::testing::FakeConnection;
using varnhold::testing::FakeServer;
using varnhold::testing::ReceivedRequest;

constexpr const char* kSecret = "sk-doctor-secret-7f3a";


// One setup: the fakes it talks to and the file that names them.
struct Layout {
  std::string model = "qwen-7b";
  std::string local_url;
  std::string ledger_path;
  std::string yaml;  // replaces the whole file when set
};

class Doctor : public ::testing::Test {
 public:  // the table's rows change the fakes through the fixture
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnhold-doctor-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Layout healthy() const {
    return {"qwen-7b", local_.url(""), (dir_ / "data" / "usage.sqlite3").string(), ""};
  }

  fs::path write(const Layout& setup) {
    const fs::path path = dir_ / "config.yaml";
    std::ofstream(path) << (!setup.yaml.empty() ? setup.yaml : fmt::format(R"(server:
  bind: "127.0.0.1:{}"
  upstream_url: "{}/v1"
  anthropic_upstream_url: "{}"
llm:
  endpoint: "{}/v1/chat/completions"
  model: "{}"
  max_context: 8192
ledger:
  enabled: true
  path: "{}"
cache:
  enabled: true
  mode: "exact"
  cache_dir: "{}"
upstreams:
  - name: "paid"
    url: "{}/v1"
    api_key: "{}"
    models: ["gpt-x"]
)", closed_port(), plain_.url(""), plain_.url(""), setup.local_url, setup.model, setup.ledger_path,
                                                                          (dir_ / "cache").string(), paid_.url(""), kSecret));
    return path;
  }

  std::atomic<int> context_{16384};
  std::atomic<int> paid_status_{200};
  FakeServer local_{[this](const ReceivedRequest& request, FakeConnection& conn) {
    if (request.target == "/v1/models") conn.respond(200, R"({"data":[{"id":"qwen-7b"},{"id":"phi-3"}]})");
    else if (request.target == "/props") conn.respond(200, fmt::format(R"({{"n_ctx":{}}})", context_.load()));
    else conn.respond(404, "{}");
  }};
  FakeServer plain_{[](const ReceivedRequest&, FakeConnection& conn) { conn.respond(404, "{}"); }};
  FakeServer paid_{[this](const ReceivedRequest&, FakeConnection& conn) {
    conn.respond(static_cast<unsigned>(paid_status_.load()), R"({"error":"Incorrect API key provided: sk-doc***7f3a"})");
  }};
  fs::path dir_;
};

TEST_F(Doctor, EachBrokenSetupFailsOnlyItsOwnCheck) {
  const struct {
    const char* name;
    std::function<void(Layout&, Doctor&)> change;
    std::map<std::string, Status> expected;  // checks not named here must be ok
  } cases[] = {
      {"valid", [](Layout&, Doctor&) {}, {}},
      {"local server down",
       [](Layout& s, Doctor&) { s.local_url = "http://127.0.0.1:" + std::to_string(closed_port()); },
       {{"local model", Status::Fail}}},
      {"wrong model name", [](Layout& s, Doctor&) { s.model = "llama-70b"; }, {{"local model", Status::Fail}}},
      {"small context", [](Layout&, Doctor& d) { d.context_ = 4096; }, {{"local context", Status::Warn}}},
      {"upstream refuses the key", [](Layout&, Doctor& d) { d.paid_status_ = 401; },
       {{"upstream upstreams[paid]", Status::Fail}}},
      {"unwritable ledger path",
       [](Layout& s, Doctor& d) {
         std::ofstream(d.dir_ / "plain-file") << "x";
         s.ledger_path = (d.dir_ / "plain-file" / "usage.sqlite3").string();
       },
       {{"ledger", Status::Fail}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_ = 16384;
    paid_status_ = 200;
    Layout setup = healthy();
    c.change(setup, *this);
    const auto checks = run_doctor({write(setup), std::chrono::milliseconds(3000)});
    const std::string text = format_text(checks);
    bool failed = false;
    for (const Check& check : checks) {
      const auto expected = c.expected.contains(check.name) ? c.expected.at(check.name) : Status::Ok;
      EXPECT_EQ(status_name(check.status), status_name(expected)) << check.name << ": " << check.message;
      if (check.status != Status::Ok) {
        EXPECT_FALSE(check.fix.empty()) << check.name;
      }
      failed = failed || check.status == Status::Fail;
    }
    EXPECT_EQ(exit_status(checks), failed ? 1 : 0);
    EXPECT_EQ(checks.size(), 10u) << text;
    // The key reaches its own upstream and nowhere else; no verdict shows it.
    EXPECT_EQ(text.find("doctor-secret"), std::string::npos) << text;
    EXPECT_EQ(format_json(checks).find("doctor-secret"), std::string::npos);
  }
  for (const auto& request : paid_.requests()) {
    EXPECT_EQ(request.method + " " + request.target, "GET /v1/models");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kSecret);
  }
  EXPECT_GE(paid_.request_count(), 1u);
  EXPECT_EQ(plain_.request_count(), 0u);  // no key: a connection is all it gets
  for (const auto& request : local_.requests()) EXPECT_EQ(request.method, "GET") << request.target;
}

TEST_F(Doctor, WhatLocalModelAndContextSay) {
  // The names of the models the server has instead, and the size to set.
  Layout setup = healthy();
  setup.model = "llama-70b";
  context_ = 4096;
  const auto checks = run_doctor({write(setup), std::chrono::milliseconds(3000)});
  ASSERT_EQ(checks.size(), 10u);
  const auto find = [&](std::string_view name) {
    return *std::find_if(checks.begin(), checks.end(), [&](const Check& c) { return c.name == name; });
  };
  EXPECT_NE(find("local model").message.find("it has: qwen-7b, phi-3"), std::string::npos) << find("local model").message;
  EXPECT_NE(find("local context").fix.find("set llm.max_context to 4096"), std::string::npos);
}

TEST_F(Doctor, ConfigurationThatDoesNotLoadIsTheOnlyVerdict) {
  const struct {
    const char* yaml;
    const char* says;
  } cases[] = {
      {"server: [unclosed\n", "line"},
      {"server:\n  bind: \"\"\n", "server.bind must not be empty"},
  };
  for (const auto& c : cases) {
    Layout setup;
    setup.yaml = c.yaml;
    const auto checks = run_doctor({write(setup), std::chrono::milliseconds(3000)});
    ASSERT_EQ(checks.size(), 1u) << c.yaml;
    EXPECT_EQ(checks[0].name, "config");
    EXPECT_EQ(checks[0].status, Status::Fail);
    EXPECT_NE(checks[0].message.find(c.says), std::string::npos) << checks[0].message;
    EXPECT_EQ(exit_status(checks), 1);
  }
}

TEST(DoctorExposure, NonLoopbackBindWithUpstreamKeys) {
  const struct {
    const char* bind;
    const char* auth;
    bool key;
    Status status;
  } cases[] = {
      {"127.0.0.1:8080", "off", true, Status::Ok},   {"[::1]:8080", "off", true, Status::Ok},
      {"0.0.0.0:8080", "off", true, Status::Fail},   {"0.0.0.0:8080", "open", true, Status::Warn},
      {"[::]:8080", "keys", true, Status::Ok},       {"192.168.1.5:8080", "off", false, Status::Ok},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.server.bind = c.bind;
    config.auth.mode = c.auth;
    config::UpstreamConfig entry;
    entry.name = "paid";
    if (c.key) entry.api_key = "k";
    config.upstreams.push_back(entry);
    EXPECT_EQ(status_name(judge_exposure(config).status), status_name(c.status)) << c.bind << " " << c.auth;
  }
}

}  // namespace
}  // namespace varnhold::setup
