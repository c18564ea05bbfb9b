#pragma once
// Where the per-user configuration file lives on Linux (XDG base directories).

#include <filesystem>
#include <optional>

namespace varnhold::config {

// $XDG_CONFIG_HOME/varnhold/config.yaml when that variable holds an absolute path, else
// ~/.config/varnhold/config.yaml; nothing when no home directory can be found.
std::optional<std::filesystem::path> user_config_file();

}  // namespace varnhold::config
