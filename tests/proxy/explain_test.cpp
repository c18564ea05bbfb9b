// `varnhold explain` as a table: request bodies at each door, the decision in text and JSON.
#include "proxy/explain.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace varnhold::proxy {
namespace {

config::Config config_with(std::string_view routing = "") {
  auto config = config::Config::from_yaml(
      "server: {upstream_url: \"http://svc:s3cret@127.0.0.1:9/v1\"}\n"
      "llm: {endpoint: \"http://127.0.0.1:8081/v1/chat/completions\", model: local-m, max_context: 8192}\n"
      "routing:\n  confidence_threshold: 0.8\n" +
      std::string(routing) + "upstreams:\n  - {name: keyed, url: \"http://127.0.0.1:7/v1\", api_key: k, models: [m-keyed]}\n");
  if (!config) throw std::runtime_error(config.error().diagnostic());
  return *config;
}

TEST(Explain, DecisionsAtEachDoor) {
  struct Case {
    const char* name;
    ExplainDoor door;
    std::string body;
    std::vector<std::string> text;  // lines the text form holds
    std::string rule, target, upstream, model_sent;
  };
  const Case cases[] = {
      {"fast-local",
       ExplainDoor::Chat,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files with ls"}]})",
       {"classified text: list the files with ls", "intent: SHELL (confidence 0.80)", "rule: fast-local",
        "messages kept 1/1", "target: local (local http://127.0.0.1:8081/v1/chat/completions)"},
       "fast-local", "local", "local", "local-m"},
      {"scaffolding is not the question",
       ExplainDoor::Chat,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"<system-reminder>run ls and grep</system-reminder>say hello"}]})",
       {"classified text: say hello", "intent: UNKNOWN", "rule: default"},
       "default", "remote", "default", "gpt-x"},
      {"names the local model",
       ExplainDoor::Chat,
       R"({"model":"local-m","messages":[{"role":"user","content":"write a poem"}]})",
       {"rule: names llm.model"},
       "names llm.model", "local", "local", "local-m"},
      {"listed upstream, user information hidden",
       ExplainDoor::Chat,
       R"({"model":"m-keyed","messages":[{"role":"user","content":"write a poem"}]})",
       {"target: remote (keyed http://127.0.0.1:7/v1)"},
       "default", "remote", "keyed", "m-keyed"},
      {"responses",
       ExplainDoor::Responses,
       R"({"model":"gpt-x","input":"list the files with ls"})",
       {"door: responses", "rule: fast-local"},
       "fast-local", "local", "local", "local-m"},
      {"messages with a document goes remote unread",
       ExplainDoor::Messages,
       R"({"model":"claude-x","max_tokens":9,"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","media_type":"text/plain","data":"x"}},{"type":"text","text":"ls"}]}]})",
       {"goes remote unchanged: a document block"},
       "default", "remote", "default", "claude-x"},
  };
  const auto config = config_with();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = explain(config, c.door, c.body);
    ASSERT_TRUE(e.has_value()) << e.error();
    const std::string text = explanation_text(*e);
    for (const auto& line : c.text) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    rapidjson::Document json;
    json.Parse(explanation_json(*e).c_str());
    ASSERT_TRUE(json.IsObject());
    EXPECT_EQ(std::string(json["rule"].GetString()), c.rule);
    EXPECT_EQ(std::string(json["target"].GetString()), c.target);
    EXPECT_EQ(std::string(json["upstream"].GetString()), c.upstream);
    EXPECT_EQ(std::string(json["model_sent"].GetString()), c.model_sent);
    EXPECT_EQ(explanation_json(*e).find("s3cret"), std::string::npos);
  }
}

TEST(Explain, RefusalsNameWhyAsTheDoorWould) {
  const auto config = config_with();
  auto unreadable = explain(config, ExplainDoor::Chat, R"({"model":"gpt-x","messages":[{"role":"user","content":7}]})");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().find("messages[0].content"), std::string::npos) << unreadable.error();
  auto messages = explain(config, ExplainDoor::Messages, R"({"model":"c","messages":[{"role":"robot","content":"x"}]})");
  ASSERT_FALSE(messages.has_value());
  EXPECT_NE(messages.error().find("messages.0.role"), std::string::npos) << messages.error();

  const auto local_only = config_with("  local_only_intents: [shell]\n");
  const std::string big(30000, 'b');
  auto refused = explain(local_only, ExplainDoor::Chat,
                         R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files )" + big + R"("}]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("LOCAL_ONLY: intent SHELL is local-only")) << refused.error();
}

}  // namespace
}  // namespace varnhold::proxy
