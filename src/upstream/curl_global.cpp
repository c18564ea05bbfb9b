#include "upstream/curl_global.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace varnhold::upstream::detail {

std::expected<void, std::string> init_curl_once() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      result = std::unexpected(fmt::format("failed to initialise libcurl: {}", curl_easy_strerror(code)));
      return;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || info->ssl_version == nullptr) {
      result = std::unexpected(std::string("libcurl has no usable TLS library"));
    }
  });
  return result;
}

}  // namespace varnhold::upstream::detail
