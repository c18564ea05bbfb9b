#include "base/url.hpp"

#include <boost/url/parse.hpp>

#include "base/ascii.hpp"

namespace varnhold::base {

std::optional<UrlParts> split_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lowered(parsed->scheme());
  parts.host = std::string(parsed->encoded_host());  // an IP literal with its brackets
  parts.port = std::string(parsed->port());
  parts.has_userinfo = parsed->has_userinfo();
  return parts;
}

std::string redact_url(std::string_view url) {
  if (auto parsed = boost::urls::parse_absolute_uri(url); parsed && parsed->has_authority()) {
    if (!parsed->has_userinfo()) return std::string(url);
    const std::string_view userinfo = parsed->encoded_userinfo();  // a view into `url`
    const auto from = static_cast<std::size_t>(userinfo.data() - url.data());
    return std::string(url.substr(0, from)) + "***" + std::string(url.substr(from + userinfo.size()));
  }
  // Not a URL: the would-be authority runs from after "://" to the first "/", "?" or "#"; its user information
  // ends at its last "@".
  std::size_t authority = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, authority));
  out.append("***");
  out.append(url.substr(authority + at));
  return out;
}

}  // namespace varnhold::base
