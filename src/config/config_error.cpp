/*
 * Turns each kind of load failure into one value holding two texts: detail_ for people and
 * carried_diagnostic_ for a structured dump. The factories format both up front, so message(),
 * diagnostic() and causes() just pick and prefix by kind. FileRead and Parse fill the second text;
 * NotFound and Validation leave it empty, because diagnostic() quotes their detail_ instead.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace varnhold::config {

namespace {

std::string yaml_error_text(const YamlError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

std::string yaml_error_diagnostic(const YamlError& e) {
  if (e.line == 0) return fmt::format("Error {{ message: {} }}", quoted(e.message));
  return fmt::format("Error {{ line: {}, column: {}, message: {} }}", e.line, e.column, quoted(e.message));
}

}  // namespace

ConfigError ConfigError::file_read(std::error_code error) {
  std::string text = error.message();
  return ConfigError(Kind::FileRead, fmt::format("{} (os error {})", text, error.value()),
                     fmt::format("Os {{ code: {}, message: {} }}", error.value(), quoted(text)));
}

ConfigError ConfigError::file_read_invalid_data(std::string text) {
  // Built before the next line moves `text` away.
  std::string diagnostic = fmt::format("InvalidData({})", quoted(text));
  return ConfigError(Kind::FileRead, std::move(text), std::move(diagnostic));
}

ConfigError ConfigError::parse(YamlError error) {
  return ConfigError(Kind::Parse, yaml_error_text(error), yaml_error_diagnostic(error));
}

ConfigError ConfigError::not_found(std::string sentence) {
  return ConfigError(Kind::NotFound, std::move(sentence), {});
}

ConfigError ConfigError::validation(std::string message) {
  return ConfigError(Kind::Validation, std::move(message), {});
}

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + detail_;
    case Kind::Parse:
      return "Failed to parse configuration: " + detail_;
    case Kind::NotFound:
      return detail_;
    case Kind::Validation:
      return "Invalid configuration: " + detail_;
  }
  // Reached only if kind_ holds none of the enumerators; the switch has no default, so a compiler
  // can warn when a new Kind is unhandled.
  return detail_;
}

std::string ConfigError::diagnostic() const {
  switch (kind_) {
    case Kind::FileRead:
      return fmt::format("FileRead({})", carried_diagnostic_);
    case Kind::Parse:
      return fmt::format("Parse({})", carried_diagnostic_);
    case Kind::NotFound:
      return fmt::format("NotFound({})", quoted(detail_));
    case Kind::Validation:
      return fmt::format("Validation({})", quoted(detail_));
  }
  return quoted(detail_);
}

std::vector<std::string> ConfigError::causes() const {
  if (kind_ == Kind::FileRead || kind_ == Kind::Parse) return {detail_};
  return {};
}

}  // namespace varnhold::config
