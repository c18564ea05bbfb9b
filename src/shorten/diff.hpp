#pragma once
// Unified diffs: `git diff`, `diff -u`, `git show` and `git log -p`. Every line outside hunks (commit
// headers, messages, file headers) stays; the first hunks stay whole; later hunks are counted per file.

#include <string>
#include <string_view>

#include "shorten/shorten.hpp"

namespace varnhold::shorten::detail {

// Whether `text` is a unified diff: a "diff --git" or "diff -..." line, a "--- "/"+++ " pair or an
// "@@ -" hunk header among its first lines, or a commit header ("commit <hash>", "From <hash>") with a
// "diff --git" line further on.
bool looks_like_diff(std::string_view text);

// `text` with the hunks after the first `max_diff_hunks` removed and, in place of each file's removed
// hunks, "… N more hunks (+A −D lines)" counting their added and deleted lines.
std::string shorten_diff(std::string_view text, const Limits& limits);

}  // namespace varnhold::shorten::detail
