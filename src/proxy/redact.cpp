#include "proxy/redact.hpp"

namespace varnhold::proxy {

std::string redact_url(std::string_view url) {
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

}  // namespace varnhold::proxy
