// Finding, reading, parsing and validating the configuration file.

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/file_text.hpp"
#include "config/record_reader.hpp"
#include "config/user_config.hpp"
#include "config/yaml.hpp"
#include "log/log.hpp"

namespace varnhold::config {

namespace {

// Existence alone decides: symbolic links are followed and unreadable metadata counts as missing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  if (file_exists(path)) return load_from_file(path);

  const std::filesystem::path fallback = "config/default.yaml";
  if (file_exists(fallback)) {
    log::info(log::kConfig, "Using default configuration from: {}", config::quoted(fallback.native()));
    return load_from_file(fallback);
  }

  if (auto user_file = user_config_file(); user_file && file_exists(*user_file)) {
    log::info(log::kConfig, "Using user configuration from: {}", config::quoted(user_file->native()));
    return load_from_file(*user_file);
  }

  return std::unexpected(ConfigError::not_found(
      fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                  config::quoted(path.native()))));
}

std::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_yaml(*text);
}

namespace {

// The first control character other than tab, line feed and carriage return, with its position.
std::optional<YamlError> find_control_character(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return YamlError{fmt::format("invalid character U+{:04X}", static_cast<unsigned>(c)), line, column};
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // Only UTF-8 text without control characters reaches the YAML reader; the first offending byte is
  // reported with its position.
  if (!base::is_valid_utf8(text)) return std::unexpected(ConfigError::parse(YamlError{"stream did not contain valid UTF-8", 1, 1}));
  if (auto bad = find_control_character(text)) return std::unexpected(ConfigError::parse(std::move(*bad)));
  // Merge keys are expanded while parsing, so a merged key always reaches the record.
  auto document = yaml::YamlDocument::parse(text);
  if (!document) return std::unexpected(ConfigError::parse(std::move(document.error())));
  auto config = read_config(document->root());
  if (!config) return std::unexpected(ConfigError::parse(std::move(config.error())));
  if (auto valid = validate(*config); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

}  // namespace varnhold::config
