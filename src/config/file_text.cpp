/*
 * Reads a file in chunks of up to 16 KiB until end of file, then checks the finished text once,
 * because a multi-byte character may be split across two reads.
 */
#include "config/file_text.hpp"

#include "base/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace varnhold::config {

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ConfigError::file_read(last_error()));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Taken before close, which may overwrite errno. An interrupted read (EINTR) skips this
      // branch and the loop tries again.
      std::error_code error = last_error();  // e.g. EISDIR for a directory
      ::close(fd);
      return std::unexpected(ConfigError::file_read(error));
    }
  }
  ::close(fd);
  if (!base::is_valid_utf8(text))
    return std::unexpected(ConfigError::file_read_invalid_data("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace varnhold::config
