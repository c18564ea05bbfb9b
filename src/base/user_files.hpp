#pragma once
// Where a user's files go and how they are made: the XDG data and cache folders, folders made
// 0700 and files made 0600 (the credentials, usage and answers they hold are the user's alone).

#include <filesystem>
#include <optional>

namespace varnhold::base {

// $XDG_DATA_HOME (absolute only, as the XDG rules say), else ~/.local/share; nothing without a home.
std::optional<std::filesystem::path> user_data_home();
// $XDG_CACHE_HOME (absolute only), else ~/.cache; nothing without a home.
std::optional<std::filesystem::path> user_cache_home();

// Creates the missing folders of `dir`, each with mode 0700; existing ones are left as they are.
// Throws std::runtime_error naming the folder when one cannot be made.
void make_private_folders(const std::filesystem::path& dir);

// Creates `path` with mode 0600 when it does not exist (SQLite would use 0644 less the umask, and
// its WAL files copy the database's mode). Throws std::runtime_error when it cannot.
void create_private_file(const std::filesystem::path& path);

}  // namespace varnhold::base
