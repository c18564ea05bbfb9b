#pragma once
// The access-key check every /v1 request passes under `auth.mode: keys`. One Gate per
// service, shared by all worker threads: it keeps the keys file open, reads the key table
// from it and swaps in a new table when the file's change counter moves (looked at, at most
// once per poll interval, by whichever check comes first after it, or by refresh() from a
// timer). Per-key use is counted in memory and written back to the file on those polls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_store.hpp"
#include "auth/key_table.hpp"
#include "auth/refusal.hpp"
#include "config/config.hpp"

namespace varnhold::auth {

// The key a request was admitted under. Holds the table it came from, so it stays valid
// across reloads for as long as the request lives.
struct Principal {
  std::string_view name;
  const KeyRecord* record = nullptr;
  std::shared_ptr<const KeyTable> table;
  std::uint32_t index = 0;
};

// One key's counters for /stats.
struct KeyStats {
  std::string name;
  std::uint64_t requests = 0, input_tokens = 0, output_tokens = 0, refused = 0;
};

class Gate {
 public:
  struct Options {
    std::chrono::milliseconds poll_interval{250};
  };

  // Opens the keys file (creating it when missing) and reads its keys. Only for
  // `auth.mode: keys`: other modes are an error here, as they need no gate.
  static std::expected<std::shared_ptr<Gate>, std::string> open(const config::AuthConfig& auth,
                                                                Options options);
  static std::expected<std::shared_ptr<Gate>, std::string> open(const config::AuthConfig& auth) {
    return open(auth, Options{});
  }

  Gate(const Gate&) = delete;
  // Writes the use not yet in the file.
  ~Gate();

  // The key presented by `authorization: Bearer ...` or `x-api-key: ...`, admitted and
  // counted against its requests per minute, or the refusal. No heap allocation.
  std::expected<Principal, Refusal> admit(std::optional<std::string_view> authorization,
                                          std::optional<std::string_view> x_api_key, Clock::time_point now);
  // Whether the key may use `model` on the route chosen (403 when not).
  std::expected<void, Refusal> allow_model(const Principal& principal, std::string_view model,
                                           bool local_route) const;
  // Usage read from a finished request's answer; counts against the key's tokens today (UTC).
  void add_tokens(const Principal& principal, std::uint64_t input_tokens, std::uint64_t output_tokens,
                  Clock::time_point now);

  // Looks at the file when the poll interval has passed since the last look; for a timer.
  void refresh(Clock::time_point now);
  // Looks at the file now: reloads the table when it changed and writes pending use.
  // True when a new table was swapped in.
  std::expected<bool, std::string> check_file();

  // Counters per key (by name) and the refusals of requests without a known key.
  std::vector<KeyStats> stats() const;
  std::uint64_t unkeyed_refused() const noexcept { return unkeyed_refused_.load(std::memory_order_relaxed); }
  std::shared_ptr<const KeyTable> table() const noexcept { return table_.load(); }
  const std::string& path() const { return store_.path(); }

 private:
  Gate(KeyStore store, Options options);
  std::expected<bool, std::string> reload(bool seed_from_file);
  // These two run with `file_m_` held.
  std::expected<bool, std::string> check_file_locked();
  std::expected<void, std::string> flush_use();
  Refusal refuse_unkeyed(RefusalKind kind) noexcept;

  Options options_;
  std::mutex file_m_;  // the store and version_, for whoever polls
  KeyStore store_;
  std::uint64_t version_ = 0;
  bool reload_failing_ = false;

  std::atomic<std::shared_ptr<const KeyTable>> table_;
  std::atomic<std::int64_t> last_poll_ns_{0};
  std::atomic<std::uint64_t> unkeyed_refused_{0};
};

}  // namespace varnhold::auth
