#pragma once
// Turns a parsed YAML document into the configuration record: section and key
// defaults, unknown keys ignored, strict types. Used by Config::from_yaml only.

#include <expected>
#include <optional>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "config/yaml.hpp"

namespace varnhold::config {

// `root` is nothing for an empty document, which yields every section default.
std::expected<Config, YamlError> read_config(std::optional<yaml::Node> root);

}  // namespace varnhold::config
