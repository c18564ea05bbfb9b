#pragma once
// What the client's headers ask of the cache, and whether an answer may be stored. Pure.

#include <chrono>
#include <optional>
#include <string_view>

namespace varnhold::cache {

struct Controls {
  bool lookup = true;  // false: `no-cache` or `no-store`
  bool store = true;   // false: `no-store`
  std::optional<std::chrono::seconds> max_age;  // only an entry younger than this serves
  std::optional<std::chrono::seconds> ttl;      // lifetime of the answer stored

  bool operator==(const Controls&) const = default;
};

// `cache_control`: the request's `cache-control` value (several headers joined with ", "),
// `ttl`: its `x-varnhold-cache-ttl` value; empty when absent. Directive names compare without
// ASCII case; a `max-age` or TTL that is not a whole number of seconds is ignored, and larger
// values than ten years are taken as ten years. A TTL of 0 means: do not store.
Controls read_controls(std::string_view cache_control, std::string_view ttl = {});

// True when a `cache-control` value (of the client or of the server) says `no-store`.
bool says_no_store(std::string_view cache_control);

// Whether an answer relayed whole may be stored as far as the exchange tells: status 200, the
// client's controls allow it and the server's `cache-control` does not say `no-store`. That the
// bytes are complete and within the size limit is the recorder's to tell.
bool may_store(const Controls& client, unsigned status, std::string_view server_cache_control);

}  // namespace varnhold::cache
