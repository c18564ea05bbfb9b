#include "cache/store_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace varnhold::cache {

std::string cache_folder(std::string_view cache_dir) {
  if (!cache_dir.empty() && cache_dir != ".cache/varnhold") return std::string(cache_dir);
  namespace fs = std::filesystem;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return (fs::path(xdg) / "varnhold").string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return {};
  return (fs::path(home) / ".cache" / "varnhold").string();
}

std::string cache_file(std::string_view cache_dir) {
  const std::string folder = cache_folder(cache_dir);
  return folder.empty() ? std::string() : (std::filesystem::path(folder) / "responses.sqlite3").string();
}

}  // namespace varnhold::cache
