#include "upstream/request_check.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "upstream/curl_api.hpp"

namespace varnhold::upstream::detail {
namespace {

Error refusal(std::string message) {
  Error error;
  error.message = std::move(message);
  return error;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_api().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Text from curl_url_get belongs to libcurl's allocator, so it goes back through curl_free rather
// than delete.
struct CurlFree {
  void operator()(char* text) const { curl_api().free(text); }
};

// A missing part and a failed read both give an empty string, so callers must decide what empty
// means: for scheme, host and port it rules the URL out, for path and query it is simply absence.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_api().url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// The search goes on behind the three asterisks just written. With needle "*", "a*b" becomes
// "a***b" and the next search starts at the "b"; starting at `pos` again would never end. An empty
// needle matches everywhere, hence the early return.
void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 3)) {
    text.replace(pos, needle.size(), "***");
  }
}

// A host name that no URL parser rewrites: lower-case labels of letters, digits and hyphens,
// with a letter somewhere (so that "127.1" is not taken for a name).
bool plain_name(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
    return false;
  bool letter = false;
  for (const char c : host) {
    if (c >= 'a' && c <= 'z')
      letter = true;
    else if (!(c >= '0' && c <= '9') && c != '-' && c != '.')
      return false;
  }
  return letter;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path or query characters kept as they are by every reader: unreserved, sub-delimiters, ':',
// '@', '/', '?' and complete percent escapes.
bool plain_text(std::string_view text, bool query) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) continue;
    if (query && c == '?') continue;
    // "%41" passes and the loop moves on behind it; a cut-off "%4" fails the bounds test and falls
    // through to the refusal.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// No "." or ".." segment, which libcurl would resolve.
bool no_dot_segments(std::string_view path) {
  // `<=` lets the last segment be empty, as in "/a/", where `from` reaches the size. For "/a/.."
  // the segments are "", "a" and "..", and the last one refuses the path.
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    const std::string_view segment = path.substr(from, slash - from);
    if (segment == "." || segment == "..") return false;
    from = slash + 1;
  }
  return true;
}

// "[::1]" with port "8080" gives host "::1", host_field "[::1]:8080" and authority "::1:8080";
// with port "80" host_field stays "[::1]". `port` is moved from only after both uses. An empty
// path with query "a=1" becomes "/?a=1".
PlainTarget make_target(std::string host, std::string port, std::string path, std::string_view query) {
  PlainTarget target;
  target.host_field = host;
  target.host = std::move(host);
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
    target.host = target.host.substr(1, target.host.size() - 2);
  if (port != "80") target.host_field += ":" + port;
  target.authority = target.host + ":" + port;
  target.port = std::move(port);
  target.path = path.empty() ? "/" : std::move(path);
  if (!query.empty()) (target.path += '?') += query;
  return target;
}

}  // namespace

bool has_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (base::iequals(name, lower_name)) return true;
  }
  return false;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::expected<void, Error> check_headers(const Headers& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (!is_token(name)) {
      // The name itself is not shown: it may be a mangled "name: value" line.
      return std::unexpected(refusal(fmt::format("Invalid header name in header #{}: not a token", i + 1)));
    }
    // The length 3 is needed because the set itself holds a NUL, at which a plain literal would
    // end. A CR or LF would end the header line early and turn the rest of the value into further
    // lines.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(
          refusal(fmt::format("Invalid value of header \"{}\": it contains CR, LF or NUL", name)));
    }
  }
  return {};
}

// Headers come first since they need no libcurl. The parsed URL is thrown away; only its result
// code counts. With flags 0 a URL without a scheme is refused, not guessed.
std::expected<void, Error> check_request(const Request& request) {
  if (auto headers = check_headers(request.headers); !headers) return headers;
  if (auto api = load_curl(); !api) return std::unexpected(refusal(std::move(api.error())));
  UrlHandle url(curl_api().url());
  if (!url) return std::unexpected(refusal("Out of memory"));
  CURLUcode code = curl_api().url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
  if (code != CURLUE_OK) {
    return std::unexpected(refusal(fmt::format("Invalid URL: {}", curl_api().url_strerror(code))));
  }
  return {};
}

std::optional<PlainTarget> simple_plain_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "http" || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->has_fragment())
    return std::nullopt;
  const std::string_view host = parsed->encoded_host();
  const bool ipv4 = parsed->host_type() == boost::urls::host_type::ipv4;
  // "127.1" is no full IPv4 address, so it counts as a name and fails plain_name() for want of a
  // letter. IPv6 hosts are left to libcurl too.
  if (!ipv4 && !(parsed->host_type() == boost::urls::host_type::name && plain_name(host))) return std::nullopt;
  std::string port = "80";
  if (parsed->has_port()) {
    port = std::string(parsed->port());
    // "080" is left to libcurl, as taking it literally would give one server two pool keys.
    // port_number() is 0 for a value out of range, such as 65536.
    if (port.empty() || port.size() > 5 || port.front() == '0' || parsed->port_number() == 0) return std::nullopt;
  }
  const std::string_view path = parsed->encoded_path();
  if (!(path.empty() || path.front() == '/') || !plain_text(path, false) || !no_dot_segments(path))
    return std::nullopt;
  const std::string_view query = parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
  if (!plain_text(query, true)) return std::nullopt;
  return make_target(std::string(host), std::move(port), std::string(path), query);
}

std::optional<PlainTarget> curl_plain_target(const std::string& url) {
  if (!load_curl()) return std::nullopt;  // check_request() says why
  UrlHandle handle(curl_api().url());
  if (!handle || curl_api().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  CURLU* parsed = handle.get();
  if (url_part(parsed, CURLUPART_SCHEME, 0) != "http") return std::nullopt;
  // The result code is tested instead of using url_part(), which could not tell a part that is
  // present but empty from a missing one.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID}) {
    char* raw = nullptr;
    if (curl_api().url_get(parsed, part, &raw, 0) == CURLUE_OK) {
      curl_api().free(raw);
      return std::nullopt;
    }
  }
  std::string host = url_part(parsed, CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT makes libcurl answer "80" when the URL names no port.
  std::string port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port.empty()) return std::nullopt;
  return make_target(std::move(host), std::move(port), url_part(parsed, CURLUPART_PATH, 0),
                     url_part(parsed, CURLUPART_QUERY, 0));
}

std::optional<PlainTarget> plain_target(const std::string& url) {
  if (auto simple = simple_plain_target(url)) return simple;
  return curl_plain_target(url);
}

std::string hide_userinfo(std::string text, std::string_view url) {
  std::vector<std::string> secrets = base::userinfo_forms(url);
  // Longest first, so a password inside "user:password" goes as a whole.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Were "pw" replaced before "user:pw", the longer form would no longer match and its remains
  // would show the structure.
  for (const auto& secret : secrets) replace_all(text, secret);
  return text;
}

}  // namespace varnhold::upstream::detail
