#include "base/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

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

namespace {

// The user information of `url` as written, as a view into it; nullopt when there is none.
std::optional<std::string_view> raw_userinfo(std::string_view url) {
  if (auto parsed = boost::urls::parse_absolute_uri(url); parsed && parsed->has_authority()) {
    if (!parsed->has_userinfo()) return std::nullopt;
    const std::string_view userinfo = parsed->encoded_userinfo();  // a view into `url`
    return url.substr(static_cast<std::size_t>(userinfo.data() - url.data()), userinfo.size());
  }
  // Not a URL: the would-be authority runs from after "://" to the first "/", "?" or "#"; its user information
  // ends at its last "@".
  std::size_t authority = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return url.substr(authority, at);
}

std::string percent_decoded(std::string_view text) {
  auto checked = boost::urls::make_pct_string_view(text);
  return checked ? checked->decode() : std::string(text);
}

}  // namespace

std::string redact_url(std::string_view url) {
  const auto userinfo = raw_userinfo(url);
  if (!userinfo) return std::string(url);
  const auto from = static_cast<std::size_t>(userinfo->data() - url.data());
  return std::string(url.substr(0, from)) + "***" + std::string(url.substr(from + userinfo->size()));
}

std::vector<std::string> userinfo_forms(std::string_view url) {
  const std::string_view raw = raw_userinfo(url).value_or("");
  if (raw.empty()) return {};
  std::vector<std::string> forms{std::string(raw)};
  const auto colon = raw.find(':');
  for (std::string_view part : {raw.substr(0, colon), colon == raw.npos ? std::string_view{} : raw.substr(colon + 1)}) {
    if (part.empty()) continue;
    forms.emplace_back(part);
    if (std::string decoded = percent_decoded(part); decoded != part) forms.push_back(std::move(decoded));
  }
  return forms;
}

}  // namespace varnhold::base
