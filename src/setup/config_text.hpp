#pragma once
// The starting configuration's text: config/default.yaml with what `varnhold init` found put in
// place of its defaults, comments and layout kept. Pure text work, no I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::setup {

// What goes into the file besides the template's defaults.
struct ConfigChoices {
  std::string bind;                       // server.bind, e.g. "127.0.0.1:8082"
  std::optional<std::string> endpoint;    // llm.endpoint; unset keeps the template's
  std::optional<std::string> model;       // llm.model; unset keeps the template's
  std::vector<std::string> other_models;  // one comment line each under llm.model
  // Written as `upstreams` entries only when given (init's --write-keys).
  std::optional<std::string> openai_key;
  std::optional<std::string> anthropic_key;
};

// `text` in YAML double quotes, every character that could end or bend the scalar escaped.
std::string yaml_quoted(std::string_view text);

// The port of a "host:port" or "[v6]:port" bind address.
std::optional<std::uint16_t> bind_port(std::string_view bind);

// The value of `key` in top-level `section` of `text`, unquoted; nothing when absent.
std::optional<std::string> section_value(std::string_view text, std::string_view section, std::string_view key);

// The template with the choices filled in; an error naming the key when the template lacks one
// of the lines it replaces.
std::expected<std::string, std::string> fill_config(std::string_view template_text, const ConfigChoices& choices);

}  // namespace varnhold::setup
