// The one-shot and EVP interfaces of OpenSSL 3 allocate a context per call; the plain
// SHA-256 functions work on a context on the stack, which keeps key checks allocation-free.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace varnhold::auth {

Digest sha256(std::string_view text) noexcept {
  Digest out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

bool same_digest(const Digest& a, const Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnhold::auth
