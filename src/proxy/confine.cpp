/*
 * Decides whether a received path may be forwarded, returning the first reason against it.
 * Whole-path checks for encoded separators, backslashes and the leading slash run before the walk
 * over segments, so that walk can rely on "/" being the only separator left to split on.
 */
#include "proxy/confine.hpp"

#include "base/ascii.hpp"

namespace varnhold::proxy {
namespace {

// True when `segment` is "." or ".." once its "%2e"s are read as dots.
bool is_dot_segment(std::string_view segment) {
  // Counts dots, literal or encoded: ".%2E" gives two and matches, "..." stops at the third, and
  // ".a" stops at the letter. An empty segment gives zero and is no dot segment.
  std::size_t dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && base::iequals(segment.substr(0, 3), "%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    if (++dots > 2) return false;
  }
  return dots > 0;
}

}  // namespace

std::expected<void, std::string> confine_path(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    const std::string_view escape = path.substr(i, 3);
    if (base::iequals(escape, "%2f") || base::iequals(escape, "%5c"))
      return std::unexpected("the path holds an encoded slash or backslash");
  }
  if (path.find('\\') != std::string_view::npos) return std::unexpected("the path holds a backslash");
  if (!path.starts_with('/')) return std::unexpected("the path does not start with a slash");
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (is_dot_segment(segment)) return std::unexpected("the path holds a dot segment");
    // The last segment leaves the loop before the empty test, so "/" and "/models/" pass while
    // "/models//x" is refused.
    if (slash == std::string_view::npos) break;
    if (segment.empty()) return std::unexpected("the path holds an empty segment");
    rest.remove_prefix(slash + 1);
  }
  return {};
}

}  // namespace varnhold::proxy
