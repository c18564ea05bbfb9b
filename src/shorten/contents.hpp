#pragma once
// File contents: a `cat`, numbered lines of a file read, `head` or `sed -n` output, several files one
// after another under "==> name <==" headers. Each file keeps its first and last lines.

#include <string>
#include <string_view>

#include "shorten/shorten.hpp"

namespace varnhold::shorten::detail {

// Lines kept at the end of each file.
inline constexpr std::uint64_t kTailLines = 5;

// Whether `text` begins like file contents whatever follows: a numbered line ("     1\tline", as `cat -n`
// and file read tools give them, or "1→line") or a "==> name <==" header.
bool starts_as_contents(std::string_view text);

// `text` with, in each file, the lines between the first `max_lines_per_file` and the last five replaced
// by "… N lines omitted …" where that marker is shorter than what it replaces.
std::string shorten_contents(std::string_view text, const Limits& limits);

}  // namespace varnhold::shorten::detail
