#pragma once
// Process-wide libcurl initialisation, done once by whichever client is built first.

#include <expected>
#include <string>

namespace varnhold::upstream::detail {

// Initialises libcurl and its TLS library once; later calls return the first result.
std::expected<void, std::string> init_curl_once();

}  // namespace varnhold::upstream::detail
