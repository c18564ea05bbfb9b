#pragma once
// Turns the outcome of a failed libcurl transfer into the client's Error.

#include <curl/curl.h>

#include <string_view>

#include "upstream/http_client.hpp"

namespace varnhold::upstream::detail {

struct FailureFacts {
  CURLcode code = CURLE_OK;
  std::string_view error_buffer;  // CURLOPT_ERRORBUFFER text, possibly empty
  long os_errno = 0;              // CURLINFO_OS_ERRNO
  bool request_sent = false;      // CURLINFO_REQUEST_SIZE > 0
  bool headers_received = false;  // the final response's head had arrived
  std::string_view url;           // for hiding its user info in the texts
};

Error classify(const FailureFacts& facts);

// The error that pending and later waits of a cancelled transfer complete with.
Error cancelled_error();

// The error of a body read with a limit that it passed.
Error too_large_error(std::size_t limit);

}  // namespace varnhold::upstream::detail
