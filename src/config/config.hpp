#pragma once
// The configuration record: one struct per YAML section, built once at start-up by
// Config::load and then only read (shared by copy or const reference, no lock needed).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "observe/cidr.hpp"

namespace varnhold::config {

// Defaults shared by the section defaults and the key defaults.
std::string default_bind();
std::string default_upstream_url();
std::string default_anthropic_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignore_tags();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

// Section `server`: where the proxy listens and where remote requests go by default.
struct ServerConfig {
  std::string bind;
  std::string upstream_url;
  std::uint64_t upstream_timeout_secs;
  bool sanitize_tools;
  // Browser origins allowed to call the proxy; empty: loopback origins only; "*": every origin.
  std::vector<std::string> cors_allowed_origins;
  // Largest request body forwarded on other API paths than chat, in MiB.
  std::uint64_t max_forward_body_mb;
  // Prometheus counters and the /metrics endpoint; off: nothing is counted and /metrics is not served.
  bool metrics;
  // Address blocks besides loopback that may read /metrics, /stats and the dashboard, as written
  // ("10.0.0.0/8", "fd00::/8"); validation refuses a malformed one.
  std::vector<std::string> observability_allow;
  // Client connection time-outs (0: none): the request head, an idle connection, a stalled body.
  std::uint64_t header_timeout_secs;
  std::uint64_t idle_timeout_secs;
  std::uint64_t body_timeout_secs;
  // Largest answer body read whole (not streamed) from an upstream, in MiB.
  std::uint64_t max_buffered_answer_mb;
  // The Anthropic API base for models that no `api: anthropic` entry lists.
  std::string anthropic_upstream_url;
  // Times a failed remote request is sent again to the same upstream (0: never), on one of
  // `retry_on_status` or a connect failure or time-out before the answer began.
  std::uint32_t retries;
  std::vector<std::uint16_t> retry_on_status;
  // Longest wait before a retry; an upstream asking for a longer one gets no retry.
  std::uint64_t max_retry_wait_secs;

  ServerConfig();
  // `observability_allow` parsed, for the access rule; a malformed block (only possible in a
  // record that was not validated) is left out.
  std::vector<observe::Cidr> observability_blocks() const;
  bool operator==(const ServerConfig&) const = default;
};

// Section `llm`: the local model server.
struct LlmConfig {
  std::string endpoint;
  std::string model;
  std::uint64_t max_context;
  float temperature;
  float top_p;
  std::uint32_t top_k;
  float repeat_penalty;
  std::uint64_t timeout_secs;
  // The local model's health: consecutive failures that mark it down, and how often a probe
  // asks it again while it is down.
  std::uint32_t unhealthy_after;
  std::uint64_t health_interval_secs;
  // Requests in flight to the local model server across all threads (0: no limit), and how long
  // a request that can only go local waits for a place.
  std::uint32_t max_concurrent;
  std::uint64_t queue_timeout_secs;
  // What one image costs the local budget, in budget units, before it has been measured.
  std::uint64_t image_tokens;
  // The local model reads images; false: images are read as text (OCR) on the local route.
  bool vision;
  // Pixels per side of the local model's image patch: a measured image costs one budget unit
  // per patch.
  std::uint32_t image_patch_px;

  LlmConfig();
  bool operator==(const LlmConfig&) const = default;
};

// Section `routing`: which intents may be answered locally.
// The intent names the routing lists may hold, as the classifier names them.
inline constexpr std::string_view kIntentNames[] = {"SHELL",       "SIMPLE_CODE", "DEBUG",   "ARCHITECTURE", "EXPLORATION",
                                                    "REVIEW",      "META",        "VISION",  "UNKNOWN"};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents;
  float confidence_threshold;
  bool uncertain_fallback_to_remote;
  // POST /v1/responses is decided like a chat request and answered by the local model when the
  // decision says so; off, it is forwarded unchanged.
  bool route_responses;
  // POST /v1/messages and /v1/messages/count_tokens take the same decision, remote ones going to
  // the Anthropic upstream of their model; off, they are forwarded unchanged like other paths.
  bool route_messages;
  // Every remote request whose upstreams cannot be reached (connect failure or time-out)
  // ends with the local model.
  bool offline_fallback_to_local;
  // Tags whose blocks (`<tag>...</tag>`) agents wrap around the user's words; the classifier reads
  // the text without them. A name ending in `*` matches every tag that starts with the rest.
  std::vector<std::string> ignore_tags;

  RoutingConfig();
  bool operator==(const RoutingConfig&) const = default;
};

// Section `text_compression`: shortening of tool outputs so that a conversation fits the local model.
struct TextCompressionConfig {
  // "off" (nothing is shortened) or "local" (tool outputs of local requests that do not fit).
  std::string apply;
  std::uint64_t max_files_in_listing;
  std::uint64_t max_lines_per_file;
  std::uint64_t max_diff_hunks;
  bool include_file_sizes;
  bool include_timestamps;

  TextCompressionConfig();
  bool operator==(const TextCompressionConfig&) const = default;
};

// Section `image_pipeline`: images of local requests made smaller (`enabled` is reported by /stats).
struct ImagePipelineConfig {
  bool enabled;
  std::uint32_t max_dimension;
  std::uint8_t jpeg_quality;
  bool strip_metadata;
  std::string ocr_engine;
  float ocr_fallback_threshold;
  std::uint32_t vision_caption_max_tokens;
  bool drop_decorative;
  std::vector<std::string> allowed_extensions;
  std::vector<std::string> ignored_directories;
  // Memory for processed images kept by their input's digest, in MiB.
  std::uint64_t cache_mb;
  // Threads that decode and read images, off the connections' threads.
  std::uint32_t threads;

  ImagePipelineConfig();
  bool operator==(const ImagePipelineConfig&) const = default;
};

// Section `tool_execution` (read and kept; `enabled` is reported by /stats).
struct ToolExecutionConfig {
  bool enabled;
  std::vector<std::string> allowed_commands;
  std::uint64_t command_timeout_sec;
  std::uint64_t max_output_bytes;
  // The section default holds "rm"; a present section without the key holds none.
  std::vector<std::string> require_confirmation_for;

  ToolExecutionConfig();  // the section default
  bool operator==(const ToolExecutionConfig&) const = default;
};

// Section `cache`: the response cache.
struct CacheConfig {
  bool enabled;
  // "off" (no response cache; also when `enabled` is false) or "exact".
  std::string mode;
  // Largest answer stored, and largest cache file, in MiB.
  std::uint64_t max_entry_mb;
  std::uint64_t max_mb;
  std::uint64_t ttl_minutes;
  float similarity_threshold;
  bool image_hash_cache;
  std::string cache_dir;

  CacheConfig();
  // True when answers are cached.
  bool exact() const { return enabled && mode == "exact"; }
  bool operator==(const CacheConfig&) const = default;
};

// Section `auth`: who may use the proxy.
struct AuthConfig {
  // "off" (anyone who reaches the port), "keys" (access keys on every /v1 request) or "open"
  // (anyone, also from other machines, said on purpose).
  std::string mode;
  // The access keys' file; not set: the per-user data folder's varnhold/keys.sqlite3.
  std::optional<std::string> keys_path;

  AuthConfig();
  bool operator==(const AuthConfig&) const = default;
};

// Section `logging`.
struct LoggingConfig {
  std::string level;
  std::string format;  // "pretty" or "json" (ASCII case ignored)
  std::optional<std::string> file;
  bool include_request_id;

  LoggingConfig();
  bool operator==(const LoggingConfig&) const = default;
};

// Section `ledger`: the usage ledger, one row per request.
struct LedgerConfig {
  bool enabled;
  std::optional<std::string> path;  // not set: the ledger's own default location
  std::uint32_t retention_days;     // rows older than this are removed; at least 1

  LedgerConfig();
  bool operator==(const LedgerConfig&) const = default;
};

// The API an upstream speaks, as `upstreams[].api` names it.
inline constexpr std::string_view kApiOpenAi = "openai";
inline constexpr std::string_view kApiAnthropic = "anthropic";
// One entry of `upstreams[].fallbacks`: the local model (written `local`), or another entry
// by name, asked for the same model unless `model` names another.
struct FallbackConfig {
  bool local = false;
  std::string upstream;
  std::optional<std::string> model;

  bool operator==(const FallbackConfig&) const = default;
};

// One entry of `upstreams`: a remote API and the models it serves.
struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  // Where a request goes when this entry fails, in order.
  std::vector<FallbackConfig> fallbacks;
  // "openai" (chat completions and the other OpenAI paths) or "anthropic" (Messages); as
  // written, so that validation can name a wrong value.
  std::string api = std::string(kApiOpenAi);

  bool anthropic() const { return api == kApiAnthropic; }

  bool operator==(const UpstreamConfig&) const = default;
};

// The remote upstream chosen for one model; owns its strings.
struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;

  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  LedgerConfig ledger;
  AuthConfig auth;
  std::vector<UpstreamConfig> upstreams;

  // Finds the file (the given path, config/default.yaml, the per-user file), then loads it.
  static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // Reads, parses and validates one file.
  static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Parses and validates YAML text (no file); used by load_from_file and by tests.
  static std::expected<Config, ConfigError> from_yaml(std::string_view text);

  // The OpenAI-type upstream whose `models` lists `model` exactly, else the default upstream
  // (`server.upstream_url`, no credential, no user agent).
  UpstreamSelection resolve_upstream(std::string_view model) const;
  // The same among `api: anthropic` entries, else `server.anthropic_upstream_url`.
  UpstreamSelection resolve_anthropic_upstream(std::string_view model) const;
  // The entry of API `anthropic` (or not) that lists `model` exactly, if any.
  const UpstreamConfig* entry_serving(std::string_view model, bool anthropic = false) const;

  bool operator==(const Config&) const = default;
};

// The first validation rule the record breaks, as ConfigError::Validation; nothing when valid.
std::expected<void, ConfigError> validate(const Config& config);

}  // namespace varnhold::config
