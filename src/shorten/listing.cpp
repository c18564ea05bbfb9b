#include "shorten/listing.hpp"

#include "shorten/lines.hpp"
#include "shorten/ls_line.hpp"

namespace varnhold::shorten::detail {
namespace {

constexpr std::size_t kSampleLines = 16;

// "total 48" or "total 4.0K" above the entries of one folder.
bool is_total(std::string_view body) {
  if (!body.starts_with("total ")) return false;
  body.remove_prefix(6);
  return !body.empty() && is_digit(body[0]) && body.find(' ') == std::string_view::npos;
}

// "src/wire:" above the entries of one folder in a recursive listing.
bool is_folder_header(std::string_view body) {
  return body.size() > 1 && body.back() == ':';
}

// A `tree` entry: indentation of "│   " or "|   " columns (with plain or no-break spaces), then a branch
// "├── ", "└── ", "|-- " or "`-- ".
bool is_tree_entry(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    const std::string_view rest = body.substr(i);
    if (rest.starts_with("\u251c\u2500\u2500") || rest.starts_with("\u2514\u2500\u2500"))
      return rest.size() > 9 && (rest[9] == ' ' || rest.substr(9).starts_with("\u00a0"));
    if (rest.starts_with("|-- ") || rest.starts_with("`-- ")) return rest.size() > 4;
    if (rest.starts_with("\u2502")) {
      i += 3;
    } else if (rest.starts_with("\u00a0")) {
      i += 2;
    } else if (rest[0] == ' ' || rest[0] == '|') {
      ++i;
    } else {
      return false;
    }
  }
  return false;
}

// "3 directories, 12 files" (or only one of the two) at the end of `tree` output.
bool is_tree_summary(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && is_digit(body[i])) ++i;
  if (i == 0) return false;
  const std::string_view rest = body.substr(i);
  return rest.starts_with(" director") || rest.starts_with(" file");
}

// " M src/a.cpp", "?? new.txt", "R  old -> new": two status letters, a space, a path.
bool is_status_entry(std::string_view body) {
  static constexpr std::string_view kCodes = " MTADRCU?!";
  return body.size() >= 4 && kCodes.find(body[0]) != std::string_view::npos &&
         kCodes.find(body[1]) != std::string_view::npos && !(body[0] == ' ' && body[1] == ' ') &&
         body[2] == ' ' && body[3] != ' ';
}

// A path as `ls` or `find` print it one per line: no control bytes, no characters that mark code, data or
// prose, and at least one letter.
bool is_path(std::string_view body) {
  if (body.empty() || body.size() > 4096 || body[0] == ' ' || body[0] == '-' || body[0] == '#' ||
      body.back() == ' ')
    return false;
  bool letter = false;
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("\"{}<>;|,=`").find(ch) != std::string_view::npos) return false;
    letter = letter || c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  return letter && body.find("  ") == std::string_view::npos;
}

// Whether a line of a listing of `form` is an entry (counted and cut) or a line around the entries.
bool is_entry(ListingForm form, std::string_view body, bool first_line) {
  if (is_blank(body)) return false;
  switch (form) {
    case ListingForm::LongList:
      return !is_total(body) && !(is_folder_header(body) && !parse_ls_long(body));
    case ListingForm::Tree:
      return !first_line && !is_tree_summary(body);
    case ListingForm::Status:
      return !body.starts_with("## ");
    case ListingForm::Paths:
      return !is_folder_header(body);
  }
  return true;
}

// Whether every sampled line fits `form`.
bool sample_fits(std::string_view text, ListingForm form) {
  LineReader lines(text);
  std::size_t sampled = 0, entries = 0, with_space = 0;
  bool first = true;
  while (!lines.done() && sampled < kSampleLines) {
    const std::string_view body = lines.next().body;
    const bool was_first = first;
    first = false;
    if (is_blank(body)) continue;
    ++sampled;
    if (!is_entry(form, body, was_first)) continue;
    ++entries;
    switch (form) {
      case ListingForm::LongList:
        if (!parse_ls_long(body) && !body.starts_with("ls: ")) return false;
        break;
      case ListingForm::Tree:
        if (!is_tree_entry(body)) return false;
        break;
      case ListingForm::Status:
        if (!is_status_entry(body)) return false;
        break;
      case ListingForm::Paths:
        if (!is_path(body)) return false;
        if (body.find(' ') != std::string_view::npos) ++with_space;
        break;
    }
  }
  return entries > 0 && with_space * 10 <= entries;
}

void append_long_entry(std::string& out, const Line& line, const Limits& limits) {
  const auto columns = parse_ls_long(line.body);
  if (!columns || (limits.include_file_sizes && limits.include_timestamps)) {
    out += line.whole;
    return;
  }
  // The size range ends where the date range begins; either, both or none is cut.
  const std::size_t cut_begin = limits.include_file_sizes ? columns->date_begin : columns->size_begin;
  const std::size_t cut_end = limits.include_timestamps ? columns->size_end : columns->date_end;
  out += line.whole.substr(0, cut_begin);
  out += line.whole.substr(cut_end);
}

}  // namespace

std::optional<ListingForm> detect_listing(std::string_view text) {
  for (const ListingForm form :
       {ListingForm::LongList, ListingForm::Tree, ListingForm::Status, ListingForm::Paths})
    if (sample_fits(text, form)) return form;
  return std::nullopt;
}

std::string shorten_listing(std::string_view text, ListingForm form, const Limits& limits) {
  std::string out;
  out.reserve(text.size());
  const std::uint64_t keep = limits.max_files_in_listing;
  std::uint64_t entries = 0;
  std::size_t last_entry_end = 0;
  std::size_t skipped_from =
      std::string_view::npos;  // first line around entries held back past the last kept one
  LineReader lines(text);
  bool first = true;
  while (!lines.done()) {
    const Line line = lines.next();
    const bool entry = is_entry(form, line.body, first);
    first = false;
    if (!entry) {
      if (entries < keep || entries == 0) {
        out += line.whole;
      } else if (skipped_from == std::string_view::npos) {
        skipped_from = lines.offset() - line.whole.size();
      }
      continue;
    }
    ++entries;
    last_entry_end = lines.offset();
    if (entries > keep) continue;
    skipped_from = std::string_view::npos;
    if (form == ListingForm::LongList) {
      append_long_entry(out, line, limits);
    } else {
      out += line.whole;
    }
  }
  if (entries <= keep) {
    if (skipped_from != std::string_view::npos) out += text.substr(skipped_from);
    return out;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  out +=
      "\u2026 " + std::to_string(entries - keep) + " more entries (" + std::to_string(entries) + " in all)\n";
  // The summary line of `tree` stays below the marker.
  if (form == ListingForm::Tree) out += text.substr(last_entry_end);
  return out;
}

}  // namespace varnhold::shorten::detail
