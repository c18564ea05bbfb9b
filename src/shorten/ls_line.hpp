#pragma once
// The columns of one `ls -l` line (mode, links, owner, group, size, date, name) as byte ranges, so that
// the size or the date can be cut out while the rest of the line stays as it was.

#include <cstddef>
#include <optional>
#include <string_view>

namespace varnhold::shorten::detail {

// Byte ranges [begin, end) of a line body. Each range starts at the end of the token before the column
// and ends at the end of the column's last token, so cutting it leaves one separator in place.
struct LsLongColumns {
  std::size_t size_begin = 0, size_end = 0;
  std::size_t date_begin = 0, date_end = 0;
};

// The columns of `body` when it is an `ls -l` entry: a mode like "drwxr-xr-x", a link count, owner and
// group (either may be missing, as with -o or -g), a size (or "major, minor" of a device), a date in the
// default, long-iso, full-iso or iso style, and a name.
std::optional<LsLongColumns> parse_ls_long(std::string_view body);

}  // namespace varnhold::shorten::detail
