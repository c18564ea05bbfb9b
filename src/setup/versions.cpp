#include "setup/versions.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <sqlite3.h>
#include <yaml.h>

#include "upstream/curl_api.hpp"

namespace varnhold::setup {

std::string library_versions() {
  const nghttp2_info* h2 = nghttp2_version(0);
  // libcurl (and the TLS library it names) load only here, as the service loads them at its first
  // request that needs them.
  std::string curl = "libcurl: not loaded";
  if (auto api = upstream::detail::load_curl()) {
    const curl_version_info_data* info = (*api)->version_info(CURLVERSION_NOW);
    curl = fmt::format("libcurl {}\n{}", info->version, info->ssl_version ? info->ssl_version : "no TLS library");
  }
  return fmt::format("{}\nSQLite {}\nnghttp2 {}\nlibyaml {}", curl, sqlite3_libversion(), h2->version_str,
                     yaml_get_version_string());
}

}  // namespace varnhold::setup
