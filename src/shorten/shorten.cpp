#include "shorten/shorten.hpp"

#include "shorten/contents.hpp"
#include "shorten/diff.hpp"
#include "shorten/listing.hpp"
#include "shorten/plain_text.hpp"

namespace varnhold::shorten {

std::optional<Shortened> shorten(std::string_view text, const Limits& limits) {
  // The kind is decided on the first lines (and, for plain text, the last ones), most specific first.
  std::optional<Shortened> result;
  if (detail::looks_like_diff(text)) {
    result = Shortened{detail::shorten_diff(text, limits), Kind::Diff};
  } else if (const auto form = detail::detect_listing(text)) {
    result = Shortened{detail::shorten_listing(text, *form, limits), Kind::Listing};
  } else if (detail::starts_as_contents(text) ||
             (!detail::looks_like_json(text) && !detail::looks_like_log(text))) {
    result = Shortened{detail::shorten_contents(text, limits), Kind::FileContents};
  }
  // Worth it only when at least a fifth of the bytes go.
  if (!result || result->text.size() * 5 > text.size() * 4) return std::nullopt;
  return result;
}

}  // namespace varnhold::shorten
