#pragma once
// The system's one error type outside configuration loading: a kind with its
// payload, rendered as a message, a diagnostic form, a status and a code. Each front
// door renders it as an answer in its own API's shape (proxy/error_answer.hpp).

#include "config/config_error.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace varnhold {

// An error of a library carried by an Error (HTTP client, JSON, operating system).
struct CarriedError {
  std::string message;              // its own message
  std::string diagnostic;           // its diagnostic description
  std::vector<std::string> causes;  // messages of its causes, outermost first
};

// An operating-system error as carried by Io errors, e.g.
// message "Address already in use (os error 98)", diagnostic `Os { code: 98, message: "Address already in use" }`.
CarriedError os_error(const std::error_code& ec);

class Error {
 public:
  enum class Kind { Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing, ToolExecution };

  static Error config(config::ConfigError e);
  static Error http(CarriedError e);
  static Error json(CarriedError e);
  static Error io(CarriedError e);
  static Error text(Kind kind, std::string text);  // every kind with a text payload
  static Error upstream(std::string text) { return text_error(Kind::Upstream, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;       // "Upstream"
  std::string message() const;              // "Upstream error: ..."
  std::vector<std::string> causes() const;  // carried error, then its causes
  std::string diagnostic() const;           // `Upstream("...")`
  unsigned status() const;                  // 502
  std::string_view code() const;            // "UPSTREAM_ERROR"

 private:
  static Error text_error(Kind kind, std::string text);
  Error(Kind kind, std::variant<std::string, CarriedError, config::ConfigError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, CarriedError, config::ConfigError> payload_;
};

}  // namespace varnhold
