/*
 * Builds the path of the per-user configuration file from the environment, with the password
 * database as the last source of a home directory; it composes the path without checking that the
 * file exists.
 */
#include "config/user_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace varnhold::config {

namespace {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 and a null `found`, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_directory()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "varnhold" / "config.yaml";
}

}  // namespace varnhold::config
