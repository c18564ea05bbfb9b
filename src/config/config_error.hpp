#pragma once
// The error of configuration loading: which step failed and what it carries.
// A plain value, freely copied; built by the loader, read by start-up and by Error.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varnhold::config {

// An error of the YAML reader, with the 1-based position it refers to (0 when unknown).
struct YamlError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool operator==(const YamlError&) const = default;
};

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  // Reading failed in the operating system (open, read, a directory, ...).
  static ConfigError file_read(std::error_code error);
  // The bytes read are not valid text, e.g. "stream did not contain valid UTF-8".
  static ConfigError file_read_invalid_data(std::string text);
  static ConfigError parse(YamlError error);
  // `sentence` is shown as it stands.
  static ConfigError not_found(std::string sentence);
  static ConfigError validation(std::string message);

  Kind kind() const { return kind_; }
  // The text a user reads, e.g. "Invalid configuration: server.bind must not be empty".
  std::string message() const;
  // Variant name with its payload, e.g. Validation("server.bind must not be empty").
  std::string diagnostic() const;
  // Messages of the carried error and its causes (FileRead and Parse); empty otherwise.
  std::vector<std::string> causes() const;
  // The carried text: the sentence, the validation message or the carried error's message.
  const std::string& detail() const { return detail_; }

 private:
  ConfigError(Kind kind, std::string detail, std::string carried_diagnostic)
      : kind_(kind), detail_(std::move(detail)), carried_diagnostic_(std::move(carried_diagnostic)) {}

  Kind kind_;
  std::string detail_;              // sentence, validation message or carried error's message
  std::string carried_diagnostic_;  // diagnostic form of the carried error (FileRead, Parse)
};

// The text in double quotation marks with \\ \" \t \r \n escaped, other non-printable
// characters as \u{hex} and bytes that are not valid UTF-8 as \x{hex}.
std::string quoted(std::string_view text);

}  // namespace varnhold::config
