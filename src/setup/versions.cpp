#include "setup/versions.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <yaml.h>

namespace varnhold::setup {

std::string library_versions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const nghttp2_info* h2 = nghttp2_version(0);
  return fmt::format("libcurl {}\n{}\nSQLite {}\nnghttp2 {}\nlibyaml {}", curl->version,
                     OpenSSL_version(OPENSSL_VERSION), sqlite3_libversion(), h2->version_str,
                     yaml_get_version_string());
}

}  // namespace varnhold::setup
