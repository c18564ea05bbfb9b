/*
 * Recognises file contents by their first non-blank line and shortens each file on its own.
 * shorten_contents walks the text once and gives FileCutter only line offsets; the cutter copies a
 * file out when the next header or the end of the text closes it. A cut is made only where it
 * saves bytes, so the result is never longer than the input.
 */
#include "shorten/contents.hpp"

#include <array>

#include "shorten/lines.hpp"

namespace varnhold::shorten::detail {
namespace {

bool is_file_header(std::string_view body) {
  return body.starts_with("==> ") && body.ends_with(" <==");
}

// Takes optional spaces, digits, then a tab or an arrow directly after them; "3 apples" and "12:
// x" are refused.
bool is_numbered(std::string_view body) {
  std::size_t i = body.find_first_not_of(' ');
  if (i == std::string_view::npos || !is_digit(body[i])) return false;
  while (i < body.size() && is_digit(body[i])) ++i;
  const std::string_view rest = body.substr(i);
  return rest.starts_with('\t') || rest.starts_with("\u2192");
}

// Appends one file's lines [begin, end) of `text`, cut in the middle when that saves bytes.
class FileCutter {
 public:
  FileCutter(std::string_view text, std::uint64_t head_lines) : text_(text), head_lines_(head_lines) {}

  // `starts_` keeps old offsets, which is harmless: finish reads it only after more than
  // kTailLines new lines have overwritten every slot.
  void start(std::size_t begin) {
    begin_ = begin;
    lines_ = 0;
    head_end_ = begin;
  }

  // A line of the current file that starts at `begin` and ends at `end`.
  void add(std::size_t begin, std::size_t end) {
    // A ring of the latest line starts; once it is full, the next slot to be written holds the
    // oldest.
    starts_[lines_ % kTailLines] = begin;
    ++lines_;
    if (lines_ <= head_lines_) head_end_ = end;
  }

  void finish(std::string& out, std::size_t end) const {
    if (lines_ > head_lines_ + kTailLines) {
      const std::size_t tail_begin = starts_[lines_ % kTailLines];  // the oldest of the last five
      const std::uint64_t omitted = lines_ - head_lines_ - kTailLines;
      const std::string marker = "\u2026 " + std::to_string(omitted) + " lines omitted \u2026\n";
      if (tail_begin - head_end_ > marker.size()) {
        out.append(text_.substr(begin_, head_end_ - begin_));
        out += marker;
        out.append(text_.substr(tail_begin, end - tail_begin));
        return;
      }
    }
    out.append(text_.substr(begin_, end - begin_));
  }

 private:
  std::string_view text_;
  std::uint64_t head_lines_;
  std::size_t begin_ = 0;
  std::uint64_t lines_ = 0;
  std::size_t head_end_ = 0;
  std::array<std::size_t, kTailLines> starts_{};
};

}  // namespace

bool starts_as_contents(std::string_view text) {
  LineReader lines(text);
  while (!lines.done()) {
    const std::string_view body = lines.next().body;
    if (is_blank(body)) continue;
    return is_numbered(body) || is_file_header(body);
  }
  return false;
}

// Text before the first header is treated as a file too, possibly an empty one. Headers are copied
// whole and do not count towards a file's lines.
std::string shorten_contents(std::string_view text, const Limits& limits) {
  std::string out;
  out.reserve(text.size());
  FileCutter file(text, limits.max_lines_per_file);
  file.start(0);
  LineReader lines(text);
  while (!lines.done()) {
    const std::size_t begin = lines.offset();
    const Line line = lines.next();
    if (is_file_header(line.body)) {
      file.finish(out, begin);
      out += line.whole;
      file.start(lines.offset());
      continue;
    }
    file.add(begin, lines.offset());
  }
  file.finish(out, text.size());
  return out;
}

}  // namespace varnhold::shorten::detail
