// The starting configuration's text: the embedded template with init's choices filled in must
// still load, keep everything else at its default and carry no key unless given one.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "setup/config_text.hpp"
#include "setup/default_config.hpp"

namespace varnhold::setup {
namespace {

TEST(ConfigText, FilledTemplateLoadsWithTheChoicesAndOtherwiseTheDefaults) {
  const auto defaults = config::Config::from_yaml(default_config_text());
  ASSERT_TRUE(defaults) << defaults.error().message();

  ConfigChoices choices;
  choices.bind = "127.0.0.1:8082";
  choices.endpoint = "http://127.0.0.1:8080/v1/chat/completions";
  choices.model = "qwen2.5-coder-7b";
  // A model name is outside input: a line break in it must not add keys to the file.
  choices.other_models = {"small-model (http://127.0.0.1:11434/v1/chat/completions)",
                          "evil\nserver:\n  bind: \"0.0.0.0:1\""};
  const auto text = fill_config(default_config_text(), choices);
  ASSERT_TRUE(text) << text.error();
  const auto loaded = config::Config::from_yaml(*text);
  ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << *text;

  EXPECT_EQ(loaded->server.bind, "127.0.0.1:8082");
  EXPECT_EQ(loaded->llm.endpoint, "http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_EQ(loaded->llm.model, "qwen2.5-coder-7b");
  EXPECT_TRUE(loaded->upstreams.empty());
  config::Config expected = *defaults;
  expected.server.bind = loaded->server.bind;
  expected.llm.endpoint = loaded->llm.endpoint;
  expected.llm.model = loaded->llm.model;
  EXPECT_EQ(*loaded, expected);
  // Comments stay: the model line's own, and the others found under it.
  EXPECT_NE(text->find("model: \"qwen2.5-coder-7b\"   # requests routed locally"), std::string::npos) << *text;
  EXPECT_NE(text->find("  #   small-model (http://127.0.0.1:11434/v1/chat/completions)"), std::string::npos);
}

TEST(ConfigText, KeysAreWrittenOnlyWhenGivenAndReadBackExactly) {
  ConfigChoices choices;
  choices.bind = "127.0.0.1:8080";
  const auto without = fill_config(default_config_text(), choices);
  ASSERT_TRUE(without);
  EXPECT_TRUE(config::Config::from_yaml(*without)->upstreams.empty());

  choices.openai_key = "sk-a\"b\\c #d";
  choices.anthropic_key = "sk-ant-'x'";
  const auto with = fill_config(default_config_text(), choices);
  ASSERT_TRUE(with);
  const auto loaded = config::Config::from_yaml(*with);
  ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << *with;
  ASSERT_EQ(loaded->upstreams.size(), 2u);
  EXPECT_EQ(loaded->upstreams[0].api_key, choices.openai_key);
  EXPECT_FALSE(loaded->upstreams[0].anthropic());
  EXPECT_EQ(loaded->upstreams[1].api_key, choices.anthropic_key);
  EXPECT_TRUE(loaded->upstreams[1].anthropic());
}

TEST(ConfigText, TemplateWithoutAReplacedLineIsAnErrorNamingIt) {
  const struct {
    const char* text;
    const char* names;
  } cases[] = {
      {"llm:\n  model: \"m\"\n", "server.bind"},
      // A key of the same name in another section is not the one meant.
      {"server:\n  bind: \"127.0.0.1:8080\"\nother:\n  model: \"m\"\n", "llm.model"},
  };
  ConfigChoices choices;
  choices.bind = "127.0.0.1:9000";
  choices.model = "x";
  for (const auto& c : cases) {
    const auto text = fill_config(c.text, choices);
    ASSERT_FALSE(text) << c.text;
    EXPECT_NE(text.error().find(c.names), std::string::npos) << text.error();
  }
}

TEST(ConfigText, BindPortReadsOnlyAValidPort) {
  const struct {
    const char* bind;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"127.0.0.1:8080", 8080}, {"[::1]:9", 9},          {"localhost", std::nullopt}, {"h:0", std::nullopt},
      {"h:65536", std::nullopt}, {"h:80a", std::nullopt}, {"h:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_port(c.bind), c.port) << c.bind;
}

}  // namespace
}  // namespace varnhold::setup
