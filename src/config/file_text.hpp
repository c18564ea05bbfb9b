#pragma once
// Reads a configuration file whole as UTF-8 text; used by Config::load_from_file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config_error.hpp"

namespace varnhold::config {


// A directory, an unreadable file or bytes that are not UTF-8 give ConfigError::FileRead.
std::expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path);

}  // namespace varnhold::config
