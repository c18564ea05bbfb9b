/*
 * Builds the Error values for transfers that failed, outgrew a body limit or were cancelled.
 * classify() combines libcurl's result code, its error buffer and the OS errno into a message, a
 * list of causes and flags that callers can test. The other two functions fill the same type for
 * fixed outcomes, without any transfer facts.
 */
#include "upstream/curl_error.hpp"

#include <string>
#include <system_error>

#include "upstream/curl_api.hpp"
#include "upstream/request_check.hpp"

namespace varnhold::upstream::detail {
namespace {

// Failures to establish a usable connection: resolving, connecting, TLS handshake.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace

Error classify(const FailureFacts& facts) {
  Error error;
  error.code = static_cast<int>(facts.code);
  error.os_error = static_cast<int>(facts.os_errno);
  std::string code_text = curl_api().easy_strerror(facts.code);
  std::string message = trimmed(facts.error_buffer);
  // The buffer's text wins over the generic one; a buffer holding only line ends or spaces counts
  // as empty and falls back to it.
  error.message = hide_userinfo(message.empty() ? code_text : message, facts.url);
  error.causes.push_back(code_text);
  if (facts.os_errno != 0) {
    error.causes.push_back(hide_userinfo(
        std::error_code(static_cast<int>(facts.os_errno), std::system_category()).message(), facts.url));
  }
  error.timeout = facts.code == CURLE_OPERATION_TIMEDOUT;
  // A time-out before the request went out is a connect time-out.
  error.connect = is_connect_failure(facts.code) || (error.timeout && !facts.request_sent);
  // Reads error.connect, so it must be set after it. A time-out with the request sent and headers
  // received gives timeout and body; one with the request unsent gives timeout and connect, never
  // body.
  error.body = facts.headers_received && !error.connect;
  error.decode = facts.code == CURLE_BAD_CONTENT_ENCODING;
  return error;
}

Error too_large_error(std::size_t limit) {
  Error error;
  error.message = "Response body larger than the limit of " + std::to_string(limit) + " bytes";
  error.code = static_cast<int>(CURLE_FILESIZE_EXCEEDED);
  error.causes.push_back(curl_api().easy_strerror(CURLE_FILESIZE_EXCEEDED));
  error.body = true;
  error.too_large = true;
  return error;
}

Error cancelled_error() {
  Error error;
  // No code or causes are set here, as no libcurl result is involved.
  error.message = "Transfer cancelled";
  error.cancelled = true;
  return error;
}

}  // namespace varnhold::upstream::detail
