#pragma once
// Shortening of one tool output (a listing, file contents or a unified diff) so that a session fits a
// local model's context. Pure: no I/O, no state; the same text and limits give the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::shorten {

// How much of each kind is kept; the defaults are those of the `text_compression` section.
struct Limits {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
};

enum class Kind { Listing, FileContents, Diff };

struct Shortened {
  std::string text;
  Kind kind;
};

// The shortened form of one tool output, or nothing when it is not one of the three kinds or would not be
// at least 20% shorter. Lines are never split: every line of the result is a whole line of `text`
// (an `ls -l` line may lose its size or date columns) or a marker line starting with "…".
std::optional<Shortened> shorten(std::string_view text, const Limits& limits);

}  // namespace varnhold::shorten
