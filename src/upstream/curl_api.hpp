#pragma once
// libcurl, loaded by the first outgoing request rather than linked: its dependency tree (TLS
// libraries, Kerberos, LDAP, ...) costs several MB of resident memory that an idle process
// should not pay. The headers still give the types and constants; every function goes through
// the table below.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace varnhold::upstream::detail {

// The libcurl functions this client calls, named without their "curl_" prefix.
// clang-format off
#define VARNHOLD_CURL_FUNCTIONS(X)                                                                 \
  X(global_init) X(version_info) X(free) X(slist_append) X(slist_free_all) X(easy_init)            \
  X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror)     \
  X(easy_perform)                                                                                  \
  X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle)        \
  X(multi_socket_action) X(multi_info_read) X(multi_strerror) X(url) X(url_cleanup) X(url_set)    \
  X(url_get) X(url_strerror)
// clang-format on

struct CurlApi {
#define VARNHOLD_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VARNHOLD_CURL_FUNCTIONS(VARNHOLD_CURL_MEMBER)
#undef VARNHOLD_CURL_MEMBER
};

// Loads libcurl and resolves every function once (thread-safe); later calls return the first
// result. A failure is logged once at ERROR and its text is fit for an error answer.
std::expected<const CurlApi*, std::string> load_curl();

// The table, loading libcurl if not done yet. Only for code that holds a libcurl handle or has
// seen load_curl() succeed: without the library only the *_strerror entries are set.
const CurlApi& curl_api();

// For tests: the file load_curl() opens instead of "libcurl.so.4". Only before the first load.
void set_curl_library(const char* file);

}  // namespace varnhold::upstream::detail
