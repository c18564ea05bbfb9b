/*
 * Opens libcurl at run time and fills one process-wide table with its function pointers.
 * load_curl() runs resolve() once and keeps either a pointer to the table or an error text;
 * curl_api() triggers the same load and returns the table whatever the outcome. After a failed
 * load the error-text entries still work, while the others stay null.
 */
#include "upstream/curl_api.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

#include "log/log.hpp"

namespace varnhold::upstream::detail {
namespace {

const char* library_file = "libcurl.so.4";
CurlApi table;
std::expected<const CurlApi*, std::string> loaded = std::unexpected(std::string());

// What libcurl's error texts become without libcurl.
constexpr const char* kNoLibcurl = "libcurl is not available";

std::expected<CurlApi, std::string> resolve() {
  // Never closed: handles and callbacks into it live until the process ends.
  void* library = dlopen(library_file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(fmt::format("cannot load libcurl: {}", dlerror()));
  // Filled locally and returned only when every name has resolved, so a library lacking one
  // function never leaves a half-filled table.
  CurlApi api;
#define VARNHOLD_CURL_RESOLVE(name)                                               \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, "curl_" #name)); \
  if (api.name == nullptr)                                                        \
    return std::unexpected(fmt::format("cannot load libcurl: {} has no curl_" #name, library_file));
  VARNHOLD_CURL_FUNCTIONS(VARNHOLD_CURL_RESOLVE)
#undef VARNHOLD_CURL_RESOLVE
  return api;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto api = resolve();
    if (api) {
      table = *api;
      loaded = &table;
      return;
    }
    table.easy_strerror = [](CURLcode) { return kNoLibcurl; };
    table.multi_strerror = [](CURLMcode) { return kNoLibcurl; };
    table.url_strerror = [](CURLUcode) { return kNoLibcurl; };
    // Moved before logging, because the log line reads the text back from loaded.
    loaded = std::unexpected(std::move(api.error()));
    log::error(log::kServer, "{}; no request can be sent upstream", loaded.error());
  });
  return loaded;
}

const CurlApi& curl_api() {
  load_curl();
  return table;
}

void set_curl_library(const char* file) {
  library_file = file;
}

}  // namespace varnhold::upstream::detail
