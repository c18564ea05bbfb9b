/*
 * Loads libcurl, runs its global initialisation and checks for TLS support, once per process. The
 * first failing step stores its error and skips the rest; later calls get the same outcome, so a
 * failure is not retried.
 */
#include "upstream/curl_global.hpp"

#include <fmt/format.h>

#include <mutex>

#include "upstream/curl_api.hpp"

namespace varnhold::upstream::detail {

std::expected<void, std::string> init_curl_once() {
  static std::once_flag once;
  // Starts out as success; only the failing steps assign it.
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    if (auto api = load_curl(); !api) {
      result = std::unexpected(std::move(api.error()));
      return;
    }
    CURLcode code = curl_api().global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      result =
          std::unexpected(fmt::format("failed to initialise libcurl: {}", curl_api().easy_strerror(code)));
      return;
    }
    const curl_version_info_data* info = curl_api().version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || info->ssl_version == nullptr) {
      result = std::unexpected(std::string("libcurl has no usable TLS library"));
    }
  });
  return result;
}

}  // namespace varnhold::upstream::detail
