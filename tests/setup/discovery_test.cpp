// What local model servers' answers say, and where a new setup listens.
#include <gtest/gtest.h>

#include <set>

#include "setup/discovery.hpp"

namespace varnhold::setup {
namespace {

using Models = std::optional<std::vector<std::string>>;

TEST(Discovery, ModelListsInTheFormsServersAnswerWith) {
  const struct {
    const char* body;
    Models models;
  } cases[] = {
      {R"({"object":"list","data":[{"id":"qwen-7b"},{"id":"qwen-1.5b"}]})", std::vector<std::string>{"qwen-7b", "qwen-1.5b"}},
      {R"({"models":[{"name":"llama3:8b","model":"llama3:8b"},{"model":"phi3"}]})", std::vector<std::string>{"llama3:8b", "phi3"}},
      {R"({"data":[{"id":""},{"object":"model"},"x",{"id":"ok"}]})", std::vector<std::string>{"ok"}},
      {R"({"data":[]})", std::vector<std::string>{}},
      {R"({"error":"not found"})", std::nullopt},
      {"<html>404</html>", std::nullopt},
      {R"([{"id":"a"}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_list(c.body), c.models) << c.body;
}

TEST(Discovery, ContextSizeFromPropsTopLevelThenGenerationSettings) {
  const struct {
    const char* body;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {R"({"n_ctx":4096,"default_generation_settings":{"n_ctx":2048}})", 4096},
      {R"({"default_generation_settings":{"n_ctx":32768}})", 32768},
      {R"({"n_ctx":0})", std::nullopt},
      {R"({"n_ctx":"4096"})", std::nullopt},
      {R"({"total_slots":1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_context_size(c.body), c.size) << c.body;
}

TEST(Discovery, ModelsUrlAndRootOfAChatEndpoint) {
  const struct {
    const char* endpoint;
    std::optional<std::string> models;
    std::optional<std::string> root;
  } cases[] = {
      {"http://localhost:8081/v1/chat/completions", "http://localhost:8081/v1/models", "http://localhost:8081"},
      {"http://127.0.0.1:1234/api/v1/chat/completions?x=1", "http://127.0.0.1:1234/api/v1/models", "http://127.0.0.1:1234"},
      {"http://[::1]:8000", "http://[::1]:8000/v1/models", "http://[::1]:8000"},
      {"localhost:8081/v1/chat/completions", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models_url(c.endpoint), c.models) << c.endpoint;
    EXPECT_EQ(server_root(c.endpoint), c.root) << c.endpoint;
  }
}

TEST(Discovery, PortListsForProbing) {
  EXPECT_EQ(parse_port_list("8080, 11434,1"), (std::vector<std::uint16_t>{8080, 11434, 1}));
  for (const char* bad : {"", "8080,", "0", "65536", "80x", "8080;8081"}) EXPECT_EQ(parse_port_list(bad), std::nullopt) << bad;
}

TEST(Discovery, BindPortSkipsModelServersAndTakenPorts) {
  const std::set<std::uint16_t> taken = {8081, 8083};
  const auto is_free = [&](std::uint16_t port) { return !taken.contains(port); };
  EXPECT_EQ(choose_bind_port(8080, {}, is_free), 8080);
  // The model server on 8080, 8081 taken by something else, 8082 held by another model server.
  EXPECT_EQ(choose_bind_port(8080, {8080, 8082}, is_free), 8084);
  EXPECT_EQ(choose_bind_port(65534, {}, [](std::uint16_t) { return false; }), std::nullopt);
}

}  // namespace
}  // namespace varnhold::setup
