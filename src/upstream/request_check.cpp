#include "upstream/request_check.hpp"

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

struct CurlFree {
  void operator()(char* text) const { curl_api().free(text); }
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_api().url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 3)) {
    text.replace(pos, needle.size(), "***");
  }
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
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(
          refusal(fmt::format("Invalid value of header \"{}\": it contains CR, LF or NUL", name)));
    }
  }
  return {};
}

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

std::optional<PlainTarget> plain_target(const std::string& url) {
  if (!load_curl()) return std::nullopt;  // check_request() says why
  UrlHandle handle(curl_api().url());
  if (!handle || curl_api().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  CURLU* parsed = handle.get();
  if (url_part(parsed, CURLUPART_SCHEME, 0) != "http") return std::nullopt;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID}) {
    char* raw = nullptr;
    if (curl_api().url_get(parsed, part, &raw, 0) == CURLUE_OK) {
      curl_api().free(raw);
      return std::nullopt;
    }
  }
  PlainTarget target;
  target.host_field = url_part(parsed, CURLUPART_HOST, 0);
  target.port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (target.host_field.empty() || target.port.empty()) return std::nullopt;
  target.host = target.host_field;
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (target.port != "80") target.host_field += ":" + target.port;
  target.authority = target.host + ":" + target.port;
  target.path = url_part(parsed, CURLUPART_PATH, 0);
  if (target.path.empty()) target.path = "/";
  std::string query = url_part(parsed, CURLUPART_QUERY, 0);
  if (!query.empty()) target.path += "?" + query;
  return target;
}

std::string hide_userinfo(std::string text, std::string_view url) {
  std::vector<std::string> secrets = base::userinfo_forms(url);
  // Longest first, so a password inside "user:password" goes as a whole.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replace_all(text, secret);
  return text;
}

}  // namespace varnhold::upstream::detail
