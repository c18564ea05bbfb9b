// Section defaults and the named default values they share with the key defaults.

#include "config/config.hpp"

namespace varnhold::config {

// Loopback address: used as it stands, it takes connections from the same machine only.
std::string default_bind() {
  return "127.0.0.1:8080";
}
std::string default_upstream_url() {
  return "https://api.openai.com/v1";
}
std::string default_anthropic_upstream_url() {
  return "https://api.anthropic.com";
}
std::string default_llm_endpoint() {
  return "http://localhost:8081/v1/chat/completions";
}
std::string default_model() {
  return "qwen2-vl-7b-instruct-q4_k_m";
}
std::vector<std::string> default_fast_local_intents() {
  return {"SHELL", "META"};
}
std::string default_ocr_engine() {
  return "tesseract";
}
// Entries are lower case with the leading dot. A configured list replaces this one whole, so
// adding one extension means repeating the others.
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
// Relative, so used as it stands it resolves against the process's working directory.
std::string default_cache_dir() {
  return ".cache/varnhold";
}
std::vector<std::string> default_ignore_tags() {
  return {"system-reminder", "environment_context", "user_instructions", "command-*"};
}
std::string default_log_level() {
  return "info";
}
std::string default_log_format() {
  return "pretty";
}

// Each value here stands for a key the file leaves out: the reader fills this object in place and
// skips absent keys. Lists are replaced, not extended, so `retry_on_status: [503]` drops 429, 500,
// 502 and 504.
ServerConfig::ServerConfig()
    : bind(default_bind()),
      upstream_url(default_upstream_url()),
      upstream_timeout_secs(120),
      sanitize_tools(false),
      cors_allowed_origins(),
      max_forward_body_mb(64),
      metrics(true),
      observability_allow(),
      header_timeout_secs(60),
      idle_timeout_secs(75),
      body_timeout_secs(60),
      max_buffered_answer_mb(32),
      anthropic_upstream_url(default_anthropic_upstream_url()),
      retries(0),
      retry_on_status({429, 500, 502, 503, 504}),
      max_retry_wait_secs(30) {}

// Parses the texts anew on each call and keeps their order. A text that parse_cidr gives no block
// for is skipped, so the result can be shorter than observability_allow, and an empty list gives
// an empty result.
std::vector<observe::Cidr> ServerConfig::observability_blocks() const {
  std::vector<observe::Cidr> blocks;
  for (const std::string& text : observability_allow) {
    if (auto block = observe::parse_cidr(text)) blocks.push_back(*block);
  }
  return blocks;
}

// The fractions are 32-bit floats, as the reader parses them, so 0.1f here and `temperature: 0.1`
// in a file compare equal.
LlmConfig::LlmConfig()
    : endpoint(default_llm_endpoint()),
      model(default_model()),
      max_context(8192),
      temperature(0.1f),
      top_p(0.9f),
      top_k(40),
      repeat_penalty(1.1f),
      timeout_secs(30),
      unhealthy_after(3),
      health_interval_secs(5),
      max_concurrent(0),
      queue_timeout_secs(30),
      image_tokens(768),
      vision(true),
      image_patch_px(28) {}

// The local-only and remote-only lists start empty, while SHELL and META are preset as fast local
// intents; `fast_local_intents: []` clears them.
RoutingConfig::RoutingConfig()
    : local_only_intents(),
      remote_only_intents(),
      fast_local_intents(default_fast_local_intents()),
      confidence_threshold(0.8f),
      uncertain_fallback_to_remote(true),
      route_responses(true),
      route_messages(true),
      offline_fallback_to_local(false),
      ignore_tags(default_ignore_tags()) {}

TextCompressionConfig::TextCompressionConfig()
    : apply("off"),
      max_files_in_listing(20),
      max_lines_per_file(50),
      max_diff_hunks(10),
      include_file_sizes(true),
      include_timestamps(false) {}

ImagePipelineConfig::ImagePipelineConfig()
    : enabled(true),
      max_dimension(1024),
      jpeg_quality(75),
      strip_metadata(true),
      ocr_engine(default_ocr_engine()),
      ocr_fallback_threshold(0.3f),
      vision_caption_max_tokens(128),
      drop_decorative(true),
      allowed_extensions(default_allowed_extensions()),
      ignored_directories(default_ignored_directories()),
      cache_mb(64),
      threads(1) {}

// The "rm" entry holds only while the tool_execution section is absent. Once the section is
// present the reader clears this list first, so a file that sets just `enabled: true` ends with no
// command to confirm, yet keeps the default allowed_commands.
ToolExecutionConfig::ToolExecutionConfig()
    : enabled(true),
      allowed_commands(default_allowed_commands()),
      command_timeout_sec(30),
      max_output_bytes(65536),
      require_confirmation_for({"rm"}) {}

CacheConfig::CacheConfig()
    : enabled(true),
      mode("off"),
      max_entry_mb(4),
      max_mb(512),
      ttl_minutes(60),
      similarity_threshold(0.92f),
      image_hash_cache(true),
      cache_dir(default_cache_dir()) {}

LoggingConfig::LoggingConfig()
    : level(default_log_level()), format(default_log_format()), file(), include_request_id(true) {}

AuthConfig::AuthConfig() : mode("off"), keys_path() {}

LedgerConfig::LedgerConfig() : enabled(false), path(), retention_days(90) {}

}  // namespace varnhold::config
