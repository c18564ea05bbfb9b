#pragma once
// The keys file: a SQLite file holding each key's digest, limits and state, and the use the
// service has counted per key and UTC day. Created mode 0600 in a folder made 0700. One
// connection per KeyStore; a KeyStore is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_record.hpp"
#include "config/config.hpp"

namespace varnhold::auth {

// `auth.keys_path` when set, else $XDG_DATA_HOME/varnhold/keys.sqlite3, else
// ~/.local/share/varnhold/keys.sqlite3; an error when there is no home folder either.
std::expected<std::string, std::string> keys_path(const config::AuthConfig& auth);

// A key as `keys list` shows it: no key, no digest.
struct KeyListing {
  std::string name;
  KeyLimits limits;
  bool revoked = false;
  std::chrono::sys_days created{};
  std::uint64_t requests_today = 0, tokens_today = 0;  // the UTC day given to list()
  std::uint64_t requests_total = 0, tokens_total = 0;
  std::optional<std::chrono::sys_days> last_used;
};

// Use counted by the service, added to the file's totals for (name, day).
struct UseDelta {
  std::string_view name;
  std::chrono::sys_days day{};
  std::uint64_t requests = 0;
  std::uint64_t tokens = 0;
};

class KeyStore {
 public:
  // Opens the file, creating it (and its folder) when missing.
  static std::expected<KeyStore, std::string> open(const std::string& path);

  KeyStore(KeyStore&&) noexcept;
  KeyStore& operator=(KeyStore&&) noexcept;
  ~KeyStore();

  const std::string& path() const;

  // Stores a new key under `name` and returns it: the only time the key is seen.
  std::expected<std::string, std::string> add(std::string_view name, const KeyLimits& limits,
                                              std::chrono::system_clock::time_point now);
  // Marks the key refused from now on; an error for an unknown or already revoked name.
  std::expected<void, std::string> revoke(std::string_view name, std::chrono::system_clock::time_point now);
  // Every key by name, with its use on `today`.
  std::expected<std::vector<KeyListing>, std::string> list(std::chrono::sys_days today);

  // Every key, revoked ones included, for the service's key table.
  std::expected<std::vector<KeyRecord>, std::string> load_all();
  // Tokens per key name on `day`.
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> tokens_on(std::chrono::sys_days day);
  // Adds the service's counts in one transaction.
  std::expected<void, std::string> add_use(std::span<const UseDelta> deltas);
  // SQLite's change counter of this connection: it moves when another connection commits.
  std::expected<std::uint64_t, std::string> data_version();

 private:
  struct Impl;
  explicit KeyStore(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace varnhold::auth
