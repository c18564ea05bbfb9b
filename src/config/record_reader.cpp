/*
 * Copies a parsed YAML tree into a Config that already holds its defaults, so a key left out
 * simply keeps its value. read_config walks the sections in a fixed order; each goes through a
 * Fields object, whose get() finds a key and picks the read() overload from the type of the target
 * field. The first error stops the walk and is returned with the position of the node it concerns.
 * Types and numeric ranges are checked here, while Config::from_yaml runs validate on the result
 * afterwards. Keys that no get() asks for are passed over without an error.
 */
#include "config/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace varnhold::config {

namespace {

using yaml::Node;

YamlError error_at(const Node& node, std::string message) {
  auto [line, column] = node.position();
  return YamlError{.message = std::move(message), .line = line, .column = column};
}

std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

YamlError wrong_type(const Node& node, std::string_view path, std::string_view expected) {
  return error_at(node, fmt::format("{}: invalid type: {}, expected {}", path, node.describe(), expected));
}

// Unsigned integers: decimal, 0o octal or 0x hexadecimal; negative values, fractions and
// values beyond the type's range are refused.
template <class T>
std::expected<T, YamlError> read_unsigned(const Node& node, std::string_view path) {
  const std::string expected = fmt::format("an integer from 0 to {}", std::numeric_limits<T>::max());
  if (node.kind() != Node::Kind::Int) return std::unexpected(wrong_type(node, path, expected));
  std::string_view text = node.text();
  int base = 10;
  bool negative = false;
  // from_chars accepts neither a base prefix nor a plus sign, so both are cut off here and the
  // base is passed separately: "0x1F" becomes "1F" in base 16, which is 31. The minus sign is
  // remembered, since the digits are read as unsigned.
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Four tests: digits were found and fit 64 bits, nothing is left over, the value fits T, and a
  // minus sign stands only before zero. For a 16-bit field 70000 parses but exceeds 65535 and is
  // refused; -0 passes as 0 and -5 does not.
  bool in_range = ec == std::errc() && end == text.data() + text.size() &&
                  value <= std::numeric_limits<T>::max() && !(negative && value != 0);
  if (!in_range) {
    return std::unexpected(error_at(
        node, fmt::format("{}: invalid value: integer `{}`, expected {}", path, node.text(), expected)));
  }
  return static_cast<T>(value);
}

std::expected<float, YamlError> read_float(const Node& node, std::string_view path) {
  constexpr std::string_view expected = "a finite 32-bit floating point number";
  std::string_view text = node.text();
  bool numeric = node.kind() == Node::Kind::Float || node.kind() == Node::Kind::Int;
  // Integers are accepted, so `top_p: 1` reads as 1.0, but hexadecimal and octal forms count as a
  // wrong type; from_chars would stop after their leading 0.
  if (!numeric || text.starts_with("0x") || text.starts_with("0o")) {
    return std::unexpected(wrong_type(node, path, expected));
  }
  if (text.front() == '+') text.remove_prefix(1);
  float value = 0;
  // Parsed straight to float, so a number too large for 32 bits, such as 1e40, fails as out of
  // range instead of turning into infinity.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The infinities and NaN are refused here: from_chars does not read YAML's ".inf" form.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(
        error_at(node, fmt::format("{}: invalid value: {}, expected {}", path, node.describe(), expected)));
  }
  return value;
}

// A string is any scalar but null; numbers and booleans keep the text as written.
std::expected<std::string, YamlError> read_string(const Node& node, std::string_view path) {
  switch (node.kind()) {
    case Node::Kind::Null:
    case Node::Kind::Sequence:
    case Node::Kind::Mapping:
      return std::unexpected(wrong_type(node, path, "a string"));
    default:
      // Copies the text, so the Config does not depend on the YAML document that from_yaml drops
      // on return. `model: 7` gives "7", and 0x10 stays "0x10".
      return std::string(node.text());
  }
}

// Moves a parsed value into its field, or passes the error on and leaves the field untouched. U
// and T may differ: a std::string goes into a std::optional<std::string> this way.
template <class T, class U>
std::expected<void, YamlError> assign(std::expected<U, YamlError> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Reads the keys of one mapping into fields; after the first error the rest are skipped.
class Fields {
 public:
  Fields(Node map, std::string path) : map_(map), path_(std::move(path)) {}

  bool has(std::string_view key) const { return map_.find(key).has_value(); }

  // Returns *this so calls chain. After a failure later calls do nothing, so error_ keeps the
  // first one; an absent key leaves `out` with its default. The static type of `out` selects the
  // read() overload, so a new field type needs an overload of its own.
  template <class T>
  Fields& get(std::string_view key, T& out) {
    if (error_) return *this;
    std::optional<Node> value = map_.find(key);
    if (!value) return *this;
    auto result = read(*value, join(path_, key), out);
    if (!result) error_ = std::move(result.error());
    return *this;
  }

  // Ends a chain: get() only stores a failure, so a chain without this call would lose it.
  std::expected<void, YamlError> result() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static std::expected<void, YamlError> read(const Node& node, const std::string& path, bool& out) {
    if (node.kind() != Node::Kind::Bool) return std::unexpected(wrong_type(node, path, "a boolean"));
    // The kind is known to be Bool, so the first letter is enough to tell true, True or TRUE from
    // the false forms.
    out = node.text().front() == 't' || node.text().front() == 'T';
    return {};
  }

  // std::is_unsigned_v is true for bool as well, but the plain bool overload above is no template
  // and wins for an exact match, so booleans never reach read_unsigned.
  template <class T>
  requires std::is_unsigned_v<T>
  static std::expected<void, YamlError> read(const Node& node, const std::string& path, T& out) {
    return assign(read_unsigned<T>(node, path), out);
  }

  static std::expected<void, YamlError> read(const Node& node, const std::string& path, float& out) {
    return assign(read_float(node, path), out);
  }

  static std::expected<void, YamlError> read(const Node& node, const std::string& path, std::string& out) {
    return assign(read_string(node, path), out);
  }

  static std::expected<void, YamlError> read(const Node& node, const std::string& path,
                                             std::optional<std::string>& out) {
    // An explicit null clears the field, default included; for a plain std::string field null is
    // an error.
    if (node.kind() == Node::Kind::Null) {
      out.reset();
      return {};
    }
    return assign(read_string(node, path), out);
  }

  // A sequence, each item read as an `Item`.
  template <class Item>
  static std::expected<void, YamlError> read(const Node& node, const std::string& path, std::vector<Item>& out) {
    if (node.kind() != Node::Kind::Sequence) return std::unexpected(wrong_type(node, path, "a sequence"));
    // Collected apart and moved in at the end, so a bad item leaves `out` unchanged and a good
    // list replaces the default instead of adding to it. `[]` therefore gives an empty list.
    std::vector<Item> values;
    std::size_t index = 0;
    for (const Node& item : node.items()) {
      Item value{};
      // The overload for Item reads each element, with its zero-based index in the path: a bad
      // second item of retry_on_status is reported as server.retry_on_status[1].
      if (auto done = read(item, fmt::format("{}[{}]", path, index++), value); !done) return done;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
  }

  // `local`, an entry's name, or {upstream: NAME, model: OTHER}.
  static std::expected<void, YamlError> read(const Node& node, const std::string& path, FallbackConfig& out) {
    if (node.kind() == Node::Kind::Mapping) {
      Fields fields(node, path);
      if (!fields.has("upstream"))
        return std::unexpected(error_at(node, fmt::format("{}: missing field `upstream`", path)));
      // The mapping form leaves `local` alone: {upstream: local} names an entry called local,
      // whereas the bare word sets the flag.
      return fields.get("upstream", out.upstream).get("model", out.model).result();
    }
    auto name = read_string(node, path);
    if (!name) return std::unexpected(wrong_type(node, path, "an upstream name or a mapping"));
    // For `[local, backup]` the first item sets the flag and leaves upstream as it was; the second
    // leaves the flag false and stores "backup".
    out.local = *name == "local";
    if (!out.local) out.upstream = std::move(*name);
    return {};
  }

  Node map_;
  std::string path_;
  std::optional<YamlError> error_;
};

// The chain order decides which error is reported when several keys are wrong: a bad bind comes
// before a bad retries wherever they stand in the file.
std::expected<void, YamlError> read_section(Fields& f, ServerConfig& s) {
  return f.get("bind", s.bind)
      .get("upstream_url", s.upstream_url)
      .get("upstream_timeout_secs", s.upstream_timeout_secs)
      .get("sanitize_tools", s.sanitize_tools)
      .get("cors_allowed_origins", s.cors_allowed_origins)
      .get("max_forward_body_mb", s.max_forward_body_mb)
      .get("metrics", s.metrics)
      .get("observability_allow", s.observability_allow)
      .get("header_timeout_secs", s.header_timeout_secs)
      .get("idle_timeout_secs", s.idle_timeout_secs)
      .get("body_timeout_secs", s.body_timeout_secs)
      .get("max_buffered_answer_mb", s.max_buffered_answer_mb)
      .get("anthropic_upstream_url", s.anthropic_upstream_url)
      .get("retries", s.retries)
      .get("retry_on_status", s.retry_on_status)
      .get("max_retry_wait_secs", s.max_retry_wait_secs)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, LlmConfig& s) {
  return f.get("endpoint", s.endpoint)
      .get("model", s.model)
      .get("max_context", s.max_context)
      .get("temperature", s.temperature)
      .get("top_p", s.top_p)
      .get("top_k", s.top_k)
      .get("repeat_penalty", s.repeat_penalty)
      .get("timeout_secs", s.timeout_secs)
      .get("unhealthy_after", s.unhealthy_after)
      .get("health_interval_secs", s.health_interval_secs)
      .get("max_concurrent", s.max_concurrent)
      .get("queue_timeout_secs", s.queue_timeout_secs)
      .get("image_tokens", s.image_tokens)
      .get("vision", s.vision)
      .get("image_patch_px", s.image_patch_px)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, RoutingConfig& s) {
  return f.get("local_only_intents", s.local_only_intents)
      .get("remote_only_intents", s.remote_only_intents)
      .get("fast_local_intents", s.fast_local_intents)
      .get("confidence_threshold", s.confidence_threshold)
      .get("uncertain_fallback_to_remote", s.uncertain_fallback_to_remote)
      .get("route_responses", s.route_responses)
      .get("route_messages", s.route_messages)
      .get("offline_fallback_to_local", s.offline_fallback_to_local)
      .get("ignore_tags", s.ignore_tags)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, TextCompressionConfig& s) {
  return f.get("apply", s.apply)
      .get("max_files_in_listing", s.max_files_in_listing)
      .get("max_lines_per_file", s.max_lines_per_file)
      .get("max_diff_hunks", s.max_diff_hunks)
      .get("include_file_sizes", s.include_file_sizes)
      .get("include_timestamps", s.include_timestamps)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, ImagePipelineConfig& s) {
  return f.get("enabled", s.enabled)
      .get("max_dimension", s.max_dimension)
      .get("jpeg_quality", s.jpeg_quality)
      .get("strip_metadata", s.strip_metadata)
      .get("ocr_engine", s.ocr_engine)
      .get("ocr_fallback_threshold", s.ocr_fallback_threshold)
      .get("vision_caption_max_tokens", s.vision_caption_max_tokens)
      .get("drop_decorative", s.drop_decorative)
      .get("allowed_extensions", s.allowed_extensions)
      .get("ignored_directories", s.ignored_directories)
      .get("cache_mb", s.cache_mb)
      .get("threads", s.threads)
      .result();
}

// Runs only for a present section, so an absent one keeps the "rm" default. The clearing must come
// before the chain, or it would wipe the configured list.
std::expected<void, YamlError> read_section(Fields& f, ToolExecutionConfig& s) {
  // A present section without the key has no command needing confirmation.
  s.require_confirmation_for.clear();
  return f.get("enabled", s.enabled)
      .get("allowed_commands", s.allowed_commands)
      .get("command_timeout_sec", s.command_timeout_sec)
      .get("max_output_bytes", s.max_output_bytes)
      .get("require_confirmation_for", s.require_confirmation_for)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, CacheConfig& s) {
  return f.get("enabled", s.enabled)
      .get("mode", s.mode)
      .get("max_entry_mb", s.max_entry_mb)
      .get("max_mb", s.max_mb)
      .get("ttl_minutes", s.ttl_minutes)
      .get("similarity_threshold", s.similarity_threshold)
      .get("image_hash_cache", s.image_hash_cache)
      .get("cache_dir", s.cache_dir)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, LoggingConfig& s) {
  return f.get("level", s.level)
      .get("format", s.format)
      .get("file", s.file)
      .get("include_request_id", s.include_request_id)
      .result();
}

std::expected<void, YamlError> read_section(Fields& f, AuthConfig& s) {
  return f.get("mode", s.mode).get("keys_path", s.keys_path).result();
}

std::expected<void, YamlError> read_section(Fields& f, LedgerConfig& s) {
  return f.get("enabled", s.enabled).get("path", s.path).get("retention_days", s.retention_days).result();
}

// A section left out keeps the section default it already holds.
template <class Section>
std::expected<void, YamlError> read_optional_section(const Node& root, std::string_view key, Section& out) {
  std::optional<Node> node = root.find(key);
  if (!node) return {};
  // A key with no value, such as a bare `server:`, is null and not a mapping, so it is refused
  // even though leaving the section out is fine.
  if (node->kind() != Node::Kind::Mapping) return std::unexpected(wrong_type(*node, key, "a mapping"));
  Fields fields(*node, std::string(key));
  // Overload resolution on Section picks the key list. Fields before a bad key are already written
  // by then, but read_config discards the Config on error.
  return read_section(fields, out);
}

std::expected<UpstreamConfig, YamlError> read_upstream(const Node& node, const std::string& path) {
  if (node.kind() != Node::Kind::Mapping) return std::unexpected(wrong_type(node, path, "a mapping"));
  Fields fields(node, path);
  // Checked before reading, since get() accepts an absent key in silence. The error points at the
  // entry's mapping, as there is no node for the missing key.
  for (std::string_view required : {"name", "url"}) {
    if (!fields.has(required)) {
      return std::unexpected(error_at(node, fmt::format("{}: missing field `{}`", path, required)));
    }
  }
  UpstreamConfig upstream;
  auto done = fields.get("name", upstream.name)
                  .get("url", upstream.url)
                  .get("api_key", upstream.api_key)
                  .get("user_agent", upstream.user_agent)
                  .get("models", upstream.models)
                  .get("api", upstream.api)
                  .get("fallbacks", upstream.fallbacks)
                  .result();
  if (!done) return std::unexpected(std::move(done.error()));
  return upstream;
}

std::expected<void, YamlError> read_upstreams(const Node& root, std::vector<UpstreamConfig>& out) {
  std::optional<Node> node = root.find("upstreams");
  if (!node) return {};
  if (node->kind() != Node::Kind::Sequence)
    return std::unexpected(wrong_type(*node, "upstreams", "a sequence"));
  std::size_t index = 0;
  for (const Node& item : node->items()) {
    auto upstream = read_upstream(item, fmt::format("upstreams[{}]", index++));
    if (!upstream) return std::unexpected(std::move(upstream.error()));
    out.push_back(std::move(*upstream));
  }
  return {};
}

}  // namespace

std::expected<Config, YamlError> read_config(std::optional<yaml::Node> root) {
  Config config;
  // An empty file, or one holding only comments, is an empty mapping: every default.
  if (!root || root->kind() == Node::Kind::Null) return config;
  if (root->kind() != Node::Kind::Mapping) {
    return std::unexpected(
        error_at(*root, fmt::format("invalid type: {}, expected a mapping", root->describe())));
  }
  std::expected<void, YamlError> done;
  // Runs a reader only while the ones before it succeeded, so one error comes back, the first in
  // the order below: with mistakes in both server and auth, server's is reported even if auth
  // stands earlier in the file.
  auto step = [&](auto read) {
    if (done) done = read();
  };
  step([&] { return read_optional_section(*root, "server", config.server); });
  step([&] { return read_optional_section(*root, "llm", config.llm); });
  step([&] { return read_optional_section(*root, "routing", config.routing); });
  step([&] { return read_optional_section(*root, "text_compression", config.text_compression); });
  step([&] { return read_optional_section(*root, "image_pipeline", config.image_pipeline); });
  step([&] { return read_optional_section(*root, "tool_execution", config.tool_execution); });
  step([&] { return read_optional_section(*root, "cache", config.cache); });
  step([&] { return read_optional_section(*root, "logging", config.logging); });
  step([&] { return read_optional_section(*root, "ledger", config.ledger); });
  step([&] { return read_optional_section(*root, "auth", config.auth); });
  step([&] { return read_upstreams(*root, config.upstreams); });
  // The partly filled config is dropped here, so a caller never sees a half-read one.
  if (!done) return std::unexpected(std::move(done.error()));
  return config;
}

}  // namespace varnhold::config
