#pragma once
// One stored answer, as the store keeps it and replay reads it. A plain value.

#include <chrono>
#include <cstdint>
#include <string>

namespace varnhold::cache {

struct Entry {
  unsigned status = 200;
  std::string content_type;
  std::string body;     // the bytes relayed to the client, SSE events included
  bool stream = false;  // body is a server-sent event stream
  std::chrono::system_clock::time_point stored_at{};
  std::chrono::seconds ttl{0};  // 0: the store's default lifetime
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const Entry&) const = default;
};

// Whole seconds since the entry was stored (the `age` header), never negative.
inline std::int64_t age_seconds(const Entry& entry,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at).count();
  return age < 0 ? 0 : age;
}

}  // namespace varnhold::cache
