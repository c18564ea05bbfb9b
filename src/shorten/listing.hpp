#pragma once
// Listings: `ls -l` lines, plain `ls` and `find` path lists, `tree` output and `git status --porcelain`.
// The first entries are kept in their order, the rest counted in one marker line.

#include <optional>
#include <string>
#include <string_view>

#include "shorten/shorten.hpp"

namespace varnhold::shorten::detail {

enum class ListingForm { LongList, Tree, Status, Paths };

// The form of listing `text` is, judged on its first lines, or nothing.
std::optional<ListingForm> detect_listing(std::string_view text);

// `text` with the entries past `max_files_in_listing` replaced by "… N more entries (M in all)", and for
// `ls -l` lines the size and date columns dropped as the limits say.
std::string shorten_listing(std::string_view text, ListingForm form, const Limits& limits);

}  // namespace varnhold::shorten::detail
