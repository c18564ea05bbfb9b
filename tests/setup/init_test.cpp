// `varnhold init` against fake model servers on loopback: what it finds, what it writes, where
// it listens, and that it never replaces a file or writes a key unless asked.
#include <gtest/gtest.h>

#include "fakes/chat_answers.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "fakes/fake_server.hpp"
#include "setup/config_text.hpp"
#include "setup/default_config.hpp"
#include "setup/init.hpp"

namespace varnhold::setup {
namespace {

using varnhold::testing::closed_port;

namespace fs = std::filesystem;
using varnhold::testing::FakeConnection;
using varnhold::testing::FakeServer;
using varnhold::testing::ReceivedRequest;

// A fake model server that answers /v1/models with `body`.
FakeServer::Handler models_answer(std::string body) {
  return [body](const ReceivedRequest& request, FakeConnection& conn) {
    if (request.target == "/v1/models") conn.respond(200, body, {{"content-type", "application/json"}});
    else conn.respond(404, "{}");
  };
}


std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Init : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnhold-init-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    options_.path = dir_ / "nested" / "config.yaml";
    // A free preferred port, so that the machine's own 8080 does not matter.
    options_.preferred_port = closed_port();
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run() {
    out_.str("");
    err_.str("");
    return run_init(options_, out_, err_);
  }
  config::Config written() {
    auto loaded = config::Config::load_from_file(options_.path);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : config::Config{};
  }

  fs::path dir_;
  InitOptions options_;
  std::ostringstream out_, err_;
};

TEST_F(Init, FirstModelOfTheFirstServerIsChosenAndTheOthersListed) {
  FakeServer llama(models_answer(R"({"object":"list","data":[{"id":"qwen-7b"},{"id":"qwen-1.5b"}]})"));
  FakeServer ollama(models_answer(R"({"models":[{"name":"llama3:8b"}]})"));
  // A running Varnhold lists models too, but is never its own local model.
  FakeServer varnhold([](const ReceivedRequest& request, FakeConnection& conn) {
    if (request.target == "/health") conn.respond(200, R"({"service":"varnhold","status":"healthy"})");
    else conn.respond(200, R"({"data":[{"id":"gpt-4o"}]})");
  });
  options_.ports = {closed_port(), varnhold.port(), llama.port(), ollama.port()};

  ASSERT_EQ(run(), 0) << err_.str();
  const auto config = written();
  EXPECT_EQ(config.llm.endpoint, "http://127.0.0.1:" + std::to_string(llama.port()) + "/v1/chat/completions");
  EXPECT_EQ(config.llm.model, "qwen-7b");
  EXPECT_EQ(config.server.bind, "127.0.0.1:" + std::to_string(*options_.preferred_port));
  const std::string text = read_file(options_.path);
  EXPECT_NE(text.find("#   qwen-1.5b (http://127.0.0.1:" + std::to_string(llama.port())), std::string::npos) << text;
  EXPECT_NE(text.find("#   llama3:8b (http://127.0.0.1:" + std::to_string(ollama.port())), std::string::npos) << text;

  const std::string base = "http://127.0.0.1:" + std::to_string(*options_.preferred_port);
  EXPECT_NE(out_.str().find("export OPENAI_BASE_URL=" + base + "/v1\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("export ANTHROPIC_BASE_URL=" + base + "\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("llama3:8b"), std::string::npos);
  EXPECT_EQ(text.find("gpt-4o"), std::string::npos) << text;
  // Asking for the list is all init does.
  for (const auto& request : llama.requests()) EXPECT_EQ(request.method, "GET") << request.target;
}

TEST_F(Init, NoServerFoundKeepsTheTemplatesModelSettings) {
  options_.ports = {closed_port()};
  ASSERT_EQ(run(), 0) << err_.str();
  const auto defaults = config::Config::from_yaml(default_config_text());
  ASSERT_TRUE(defaults);
  const auto config = written();
  EXPECT_EQ(config.llm.endpoint, defaults->llm.endpoint);
  EXPECT_EQ(config.llm.model, defaults->llm.model);
  EXPECT_NE(out_.str().find("none found"), std::string::npos) << out_.str();
}

TEST_F(Init, PreferredPortHeldByTheModelServerMovesTheBindToAFreeOne) {
  FakeServer llama(models_answer(R"({"data":[{"id":"m"}]})"));
  options_.ports = {llama.port()};
  options_.preferred_port = llama.port();
  ASSERT_EQ(run(), 0) << err_.str();
  const auto config = written();
  const auto port = bind_port(config.server.bind);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, llama.port());
  EXPECT_EQ(config.llm.endpoint, "http://127.0.0.1:" + std::to_string(llama.port()) + "/v1/chat/completions");
  EXPECT_NE(out_.str().find("is taken"), std::string::npos) << out_.str();
}

TEST_F(Init, ExistingFileIsReplacedOnlyWithForce) {
  options_.ports = {};
  fs::create_directories(options_.path.parent_path());
  std::ofstream(options_.path) << "mine: true\n";

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(read_file(options_.path), "mine: true\n");
  EXPECT_NE(err_.str().find("--force"), std::string::npos) << err_.str();

  options_.force = true;
  ASSERT_EQ(run(), 0) << err_.str();
  EXPECT_EQ(written().llm.max_context, config::Config::from_yaml(default_config_text())->llm.max_context);
  EXPECT_FALSE(fs::exists(options_.path.string() + ".tmp-" + std::to_string(::getpid())));
}

TEST_F(Init, KeysAreNamedButWrittenOnlyWithWriteKeys) {
  options_.ports = {};
  options_.openai_key = "sk-init-openai-secret";
  options_.anthropic_key = "sk-ant-init-secret";

  ASSERT_EQ(run(), 0) << err_.str();
  for (const std::string& text : {read_file(options_.path), out_.str(), err_.str()}) {
    EXPECT_EQ(text.find("init-openai-secret"), std::string::npos);
    EXPECT_EQ(text.find("init-secret"), std::string::npos);
  }
  EXPECT_NE(out_.str().find("OPENAI_API_KEY is set"), std::string::npos) << out_.str();
  EXPECT_TRUE(written().upstreams.empty());

  options_.force = true;
  options_.write_keys = true;
  ASSERT_EQ(run(), 0) << err_.str();
  const auto config = written();
  ASSERT_EQ(config.upstreams.size(), 2u);
  EXPECT_EQ(config.upstreams[0].api_key, "sk-init-openai-secret");
  EXPECT_EQ(config.upstreams[1].api_key, "sk-ant-init-secret");
  EXPECT_EQ(out_.str().find("init-openai-secret"), std::string::npos);
  // A file with keys is for its owner only.
  struct stat info{};
  ASSERT_EQ(::stat(options_.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace varnhold::setup
