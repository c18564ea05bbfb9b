/*
 * Turns the folder setting into the database path; an empty string means no location is known.
 */
#include "cache/store_path.hpp"

#include "base/user_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace varnhold::cache {

std::string cache_folder(std::string_view cache_dir) {
  // The default is matched as exact text, so "./.cache/varnhold" counts as a folder of its own.
  if (!cache_dir.empty() && cache_dir != ".cache/varnhold") return std::string(cache_dir);
  const auto base = base::user_cache_home();
  return base ? (*base / "varnhold").string() : std::string();
}

std::string cache_file(std::string_view cache_dir) {
  const std::string folder = cache_folder(cache_dir);
  return folder.empty() ? std::string() : (std::filesystem::path(folder) / "responses.sqlite3").string();
}

}  // namespace varnhold::cache
