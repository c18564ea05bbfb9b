#include "base/user_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnhold::base {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> xdg_or(const char* variable, const char* under_home) {
  // The XDG rules ignore relative values.
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  auto base = home();
  if (!base) return std::nullopt;
  return *base / under_home;
}

}  // namespace

std::optional<fs::path> user_data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> user_cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }

void make_private_folders(const fs::path& dir) {
  if (dir.empty() || fs::is_directory(dir)) return;
  make_private_folders(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create folder " + dir.string() + ": " + std::strerror(errno));
}

void create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  else if (errno != EEXIST)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
}

}  // namespace varnhold::base
