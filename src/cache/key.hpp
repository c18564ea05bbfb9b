#pragma once
// The cache key of a request: SHA-256 over what decides the answer, i.e. the door, the target,
// the model, a fingerprint of the credential, the headers that change the answer and the body in
// canonical form. Pure functions, no I/O; safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnhold::cache {

// The JSON text of `body` with object keys sorted (by their bytes, a key repeated keeps its
// order), numbers as written, strings re-escaped the one way and no whitespace; at the top
// level of an object, "stream" and "stream_options" are left out. Nullopt when `body` is not
// one JSON value in valid UTF-8.
std::optional<std::string> canonical_body(std::string_view body);

struct Key {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lowercase hex digits.
  std::string hex() const;
  bool operator==(const Key&) const = default;
  auto operator<=>(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept;
};

struct KeyParts {
  std::string_view door;    // "chat", "responses", "messages", "embeddings"
  std::string_view target;  // "local" or the upstream's name
  std::string_view model;   // the model sent
  // The credential the request carries or that is added to it (the raw `authorization` or
  // `x-api-key` value); only its SHA-256 goes into the key. Empty: none.
  std::string_view credential;
  std::string_view body;  // the raw request body
  // Further headers that change the answer, e.g. {"anthropic-version", "..."},
  // {"anthropic-beta", "..."}. Names compare without ASCII case, order does not matter, and a
  // header with an empty value counts as absent.
  std::vector<std::pair<std::string_view, std::string_view>> extra_headers;
};

// Nullopt when the body is not JSON (such a request is not cached).
std::optional<Key> make_key(const KeyParts& parts);

}  // namespace varnhold::cache
