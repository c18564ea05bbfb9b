/*
 * Recognises diffs and drops the hunks beyond a limit while keeping everything outside hunks, such
 * as file headers and commit messages. shorten_diff is a line-by-line state machine: a hunk header
 * sets how many lines belong to the hunk, and those lines are copied or merely counted. The counts
 * gather in Dropped until a line outside any hunk, or the end of the text, makes flush write one
 * summary for the run.
 */
#include "shorten/diff.hpp"

#include <charconv>
#include <cstdint>

#include "shorten/lines.hpp"

namespace varnhold::shorten::detail {
namespace {

constexpr std::size_t kHeadLines = 8;

// The first word must have at least 7 lowercase hex digits, which fits abbreviated commit hashes
// and rules out prose such as "commit early".
bool is_hex_word(std::string_view s) {
  const std::size_t end = s.find(' ');
  const std::string_view word = s.substr(0, end);
  if (word.size() < 7) return false;
  for (const char c : word)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// One number of a hunk header after `at`: "12" or "12,5"; the count (after the comma) is 1 when missing.
bool read_range(std::string_view& s, std::uint64_t& count) {
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
  if (ec != std::errc()) return false;
  count = 1;
  if (p != s.data() + s.size() && *p == ',') {
    auto [q, ec2] = std::from_chars(p + 1, s.data() + s.size(), count);
    if (ec2 != std::errc()) return false;
    p = q;
  }
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return true;
}

// The old and new line counts of "@@ -a,b +c,d @@ ...", or false for another header (a combined diff's
// "@@@" among them).
bool hunk_counts(std::string_view body, std::uint64_t& old_count, std::uint64_t& new_count) {
  // For "@@ -10,3 +12 @@" the counts become 3 and 1. On false they may be partly written, so the
  // caller must ignore them.
  if (!body.starts_with("@@ -")) return false;
  body.remove_prefix(4);
  if (!read_range(body, old_count) || !body.starts_with(" +")) return false;
  body.remove_prefix(2);
  return read_range(body, new_count) && body.starts_with(" @@");
}

// Totals since the last flush; dropped context lines are not counted.
struct Dropped {
  std::uint64_t hunks = 0, added = 0, deleted = 0;
};

void flush(std::string& out, Dropped& dropped) {
  if (dropped.hunks == 0) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\u2026 " + std::to_string(dropped.hunks) + " more hunks (+" + std::to_string(dropped.added) +
         " \u2212" + std::to_string(dropped.deleted) + " lines)\n";
  dropped = {};
}

}  // namespace

// Looks at the first kHeadLines lines only, so a short preamble is allowed. A first line that
// names a commit decides alone: without a "diff --git" line further on, it is a plain log.
bool looks_like_diff(std::string_view text) {
  LineReader lines(text);
  std::string_view previous;
  for (std::size_t n = 0; !lines.done() && n < kHeadLines; ++n) {
    const std::string_view body = lines.next().body;
    if (n == 0 && ((body.starts_with("commit ") && is_hex_word(body.substr(7))) ||
                   (body.starts_with("From ") && is_hex_word(body.substr(5)))))
      return text.find("\ndiff --git ") != std::string_view::npos;
    if (body.starts_with("diff --git ") ||
        (body.starts_with("diff -") && body.find(' ', 6) != std::string_view::npos))
      return true;
    if (body.starts_with("+++ ") && previous.starts_with("--- ")) return true;
    if (body.starts_with("@@ -") && body.find(" @@", 4) != std::string_view::npos) return true;
    previous = body;
  }
  return false;
}

std::string shorten_diff(std::string_view text, const Limits& limits) {
  std::string out;
  out.reserve(text.size());
  // Counts over the whole text and is not reset per file, so once the limit is passed all later
  // hunks are dropped.
  std::uint64_t hunks = 0;
  bool in_hunk = false, keep_hunk = false, counted = false;
  std::uint64_t old_left = 0, new_left = 0;
  Dropped dropped;
  LineReader lines(text);
  while (!lines.done()) {
    const Line line = lines.next();
    const std::string_view body = line.body;
    if (in_hunk) {
      // A hunk with counts ends when both are used up ("\ No newline" may still follow); one without
      // (a combined diff) runs while lines start like hunk lines.
      const char c = body.empty() ? ' ' : body[0];
      bool inside = false;
      if (c == '\\') {
        inside = true;
      } else if (counted) {
        if (c == ' ' && old_left > 0 && new_left > 0) {
          --old_left, --new_left, inside = true;
        } else if (c == '-' && old_left > 0) {
          --old_left, inside = true;
        } else if (c == '+' && new_left > 0) {
          --new_left, inside = true;
        }
      } else {
        inside = (c == ' ' || c == '+' || c == '-') && !body.starts_with("diff ") &&
                 !body.starts_with("--- ") && !body.starts_with("+++ ");
      }
      if (inside) {
        if (keep_hunk) {
          out += line.whole;
        } else if (c == '+') {
          ++dropped.added;
        } else if (c == '-') {
          ++dropped.deleted;
        }
        continue;
      }
      // The line that ended the hunk is not consumed; it goes on below as a new hunk header or an
      // outside line.
      in_hunk = false;
    }
    if (body.starts_with("@@")) {
      in_hunk = true;
      ++hunks;
      keep_hunk = hunks <= limits.max_diff_hunks;
      counted = hunk_counts(body, old_left, new_left);
      if (keep_hunk) {
        out += line.whole;
      } else {
        ++dropped.hunks;
      }
      continue;
    }
    // Placed before the line is copied, so the summary stands under the file whose hunks were
    // dropped, ahead of the next file's header.
    flush(out, dropped);
    out += line.whole;
  }
  // Needed when the text ends inside a dropped hunk, as no outside line follows to trigger the
  // summary.
  flush(out, dropped);
  return out;
}

}  // namespace varnhold::shorten::detail
