// Section defaults, key defaults and the shipped config/default.yaml.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"

namespace varnhold::config {
namespace {

// Pins down the values a configuration takes when the document, a section or a key is missing.
// Each test parses a short YAML text through one helper and compares fields or whole Config
// objects, mostly against the result of parsing an empty mapping. The helper records a test
// failure when parsing fails and then returns a default-constructed Config, so the calling test
// runs on. The last test loads the shipped file and compares it with the built-in values.
Config parse_ok(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().diagnostic());
  return config ? *config : Config{};
}

// The empty mapping names no section, so what is checked here are the section defaults. They can
// differ from the defaults of single keys inside a section that is present;
// RequireConfirmationForHasTwoDefaults shows such a case. A changed default has to be changed here
// as well.
TEST(ConfigDefaults, SectionDefaultsCarryEveryDocumentedValue) {
  Config c = parse_ok("{}");
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_TRUE(c.server.cors_allowed_origins.empty());
  EXPECT_TRUE(c.server.metrics);
  EXPECT_TRUE(c.server.observability_allow.empty());
  EXPECT_TRUE(c.server.observability_blocks().empty());
  EXPECT_EQ(c.server.header_timeout_secs, 60u);
  EXPECT_EQ(c.server.idle_timeout_secs, 75u);
  EXPECT_EQ(c.server.body_timeout_secs, 60u);
  EXPECT_EQ(c.server.max_buffered_answer_mb, 32u);
  EXPECT_EQ(c.server.retries, 0u);
  // Vectors are compared element by element, so the order of the codes counts too.
  EXPECT_EQ(c.server.retry_on_status, (std::vector<std::uint16_t>{429, 500, 502, 503, 504}));
  EXPECT_EQ(c.server.max_retry_wait_secs, 30u);
  EXPECT_FALSE(c.routing.offline_fallback_to_local);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  // The f suffix is needed: the comparison is exact, and the float nearest to 0.1 differs from the
  // double nearest to 0.1.
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);
  EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_TRUE(c.routing.route_responses);
  EXPECT_TRUE(c.routing.route_messages);
  EXPECT_TRUE(c.routing.local_only_intents.empty());
  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50u);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10u);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
  EXPECT_EQ(c.image_pipeline.allowed_extensions,
            (std::vector<std::string>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
  // Only the length and the last element are checked here, which catches an added or dropped
  // command but not a changed one in the middle.
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.tool_execution.allowed_commands.back(), "npm");
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  EXPECT_EQ(c.cache.ttl_minutes, 60u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_EQ(c.cache.cache_dir, ".cache/varnhold");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_TRUE(c.logging.include_request_id);
  EXPECT_FALSE(c.ledger.enabled);
  EXPECT_FALSE(c.ledger.path.has_value());
  EXPECT_EQ(c.ledger.retention_days, 90u);
  EXPECT_TRUE(c.upstreams.empty());
}

// Text that holds no mapping at all is read as an empty one: every section default.
TEST(ConfigDefaults, EmptyDocumentsGiveEverySectionDefault) {
  const Config defaults = parse_ok("{}");
  // These texts differ for a parser: no bytes, blank lines, a comment, a document start with
  // nothing after it, and an explicit null. All must end up equal to the empty mapping.
  for (std::string_view text : {"", "\n\n", "# only a comment\n", "---\n", "~\n"}) {
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    EXPECT_EQ(parse_ok(text), defaults);
  }
}

// A present section fills its missing keys; the other sections keep their section defaults.
TEST(ConfigDefaults, MissingKeysOfAPresentSectionTakeKeyDefaults) {
  const Config defaults = parse_ok("{}");
  Config c = parse_ok("server:\n  bind: \"0.0.0.0:9000\"\n");
  EXPECT_EQ(c.server.bind, "0.0.0.0:9000");
  // Comparing the whole object, with just the one field changed, also catches a side effect in any
  // other section.
  Config expected = defaults;
  expected.server.bind = "0.0.0.0:9000";
  EXPECT_EQ(c, expected);

  c = parse_ok("routing:\n  confidence_threshold: 0.5\n");
  // The intents and the three flags have defaults that are neither empty nor false, so a missing
  // key that was merely zero-filled would show up here.
  EXPECT_EQ(c.routing.fast_local_intents, defaults.routing.fast_local_intents);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_TRUE(c.routing.route_responses);
  EXPECT_TRUE(c.routing.route_messages);
  EXPECT_EQ(c.routing.confidence_threshold, 0.5f);
}

// The default depends on whether the section is there. Without tool_execution the list is {"rm"};
// with the section but without the key it is empty, so adding just "enabled: false" drops the
// confirmation for rm. The allowed commands keep the same default in both cases, and a list that
// is written out replaces the default. Merging the two defaults into one would change what
// existing files mean.
TEST(ConfigDefaults, RequireConfirmationForHasTwoDefaults) {
  EXPECT_EQ(parse_ok("{}").tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  Config present = parse_ok("tool_execution:\n  enabled: false\n");
  EXPECT_FALSE(present.tool_execution.enabled);
  EXPECT_TRUE(present.tool_execution.require_confirmation_for.empty());
  EXPECT_EQ(present.tool_execution.allowed_commands, default_allowed_commands());
  EXPECT_EQ(parse_ok("tool_execution:\n  require_confirmation_for: [rm, mv]\n")
                .tool_execution.require_confirmation_for,
            (std::vector<std::string>{"rm", "mv"}));
}

TEST(ConfigDefaults, ShippedDefaultFileEqualsBuiltInDefaults) {
  const char* source_dir = std::getenv("VARNHOLD_SOURCE_DIR");
  // The skip also returns from the test, so the null pointer never reaches the path below.
  if (source_dir == nullptr) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  auto shipped = Config::load_from_file(std::filesystem::path(source_dir) / "config" / "default.yaml");
  // The error is only evaluated when the assertion fails, and the return on failure protects the
  // dereference at the end.
  ASSERT_TRUE(shipped.has_value()) << shipped.error().diagnostic();
  // New setups shorten tool outputs for the local model; a file without the key does not.
  Config expected = parse_ok("{}");
  // The built-in value is checked before it is overwritten. Otherwise a built-in default that
  // changed to "local" would go unnoticed, because the assignment below would hide it.
  EXPECT_EQ(expected.text_compression.apply, "off");
  expected.text_compression.apply = "local";
  EXPECT_EQ(*shipped, expected);
}

}  // namespace
}  // namespace varnhold::config
