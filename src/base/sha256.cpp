// OpenSSL's plain SHA-256 functions work on a context on the stack (the EVP ones allocate one per
// digest): a key check then allocates nothing. Their header gives the context's type only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/sha256.hpp"

#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

namespace varnhold::base {
namespace {

// The libcrypto functions used here, resolved once.
struct Crypto {
  int (*init)(SHA256_CTX*) = nullptr;
  int (*update)(SHA256_CTX*, const void*, std::size_t) = nullptr;
  int (*final)(unsigned char*, SHA256_CTX*) = nullptr;
};

Crypto crypto;
std::expected<void, std::string> loaded = std::unexpected(std::string("libcrypto is not loaded"));

template <class F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

}  // namespace

std::expected<void, std::string> load_sha256() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      loaded = std::unexpected(std::string("cannot load libcrypto.so.3: ") + (why ? why : "unknown error"));
      return;
    }
    Crypto c;
    if (!resolve(library, "SHA256_Init", c.init) || !resolve(library, "SHA256_Update", c.update) ||
        !resolve(library, "SHA256_Final", c.final)) {
      loaded = std::unexpected(std::string("libcrypto.so.3 lacks the SHA-256 functions"));
      return;
    }
    crypto = c;
    loaded = {};
  });
  return loaded;
}

Sha256 sha256(std::initializer_list<std::string_view> parts) {
  if (!load_sha256()) std::abort();  // callers check at start; a digest must never be made up
  Sha256 out{};
  SHA256_CTX ctx;
  crypto.init(&ctx);
  for (std::string_view part : parts) crypto.update(&ctx, part.data(), part.size());
  crypto.final(out.data(), &ctx);
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(&ctx);
  for (std::size_t i = 0; i < sizeof ctx; ++i) wipe[i] = 0;  // what was hashed may be a key
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace varnhold::base
