#pragma once
// The cache file: answers in one SQLite file (WAL mode), written by a background thread so that
// no request waits on the disk, read by primary key on the caller's thread through a read-only
// connection of its own. Entries expire after their lifetime, and the least recently used are
// dropped to keep the file under its cap. Every entry carries a checksum of its bytes, verified
// on each read, so the cache never serves bytes it did not store. An in-memory set of the keys in
// the file answers most misses without a query.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/counters.hpp"
#include "cache/entry.hpp"
#include "cache/key.hpp"
#include "config/config.hpp"

namespace varnhold::cache {

struct Limits {
  std::uint64_t max_entry_bytes = 4ULL << 20;  // larger answers are not stored
  std::uint64_t max_bytes = 512ULL << 20;      // the file's cap
  std::chrono::seconds ttl{3600};              // lifetime of an entry stored without one
};

// Settings that the defaults suit; tests change them.
struct Tuning {
  std::size_t queue_capacity = 4096;  // writes waiting for the writer; more are dropped
  int busy_timeout_ms = 1000;         // how long the writer waits for another process's lock
  std::chrono::milliseconds sweep_every{60'000};  // expired entries are deleted this often
};

// What the file holds, read from it (live entries only).
struct Stats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;       // bytes of the entries
  std::uint64_t hits = 0;        // hits counted on the entries
  std::uint64_t file_bytes = 0;  // size of the database (pages in use and free)
};

struct Lookup {
  bool stream = false;      // the kind of answer wanted
  bool either_kind = false; // the other kind serves too (chat converts), the wanted one first
  std::optional<std::chrono::seconds> max_age;
};

class Store {
 public:
  // Nullptr when the configuration turns the cache off, or when the file cannot be opened (one
  // WARN line). A damaged file is set aside as `<file>.corrupt-<time>` (one WARN line) and a new
  // one is made. New folders get mode 0700, the file 0600.
  static std::shared_ptr<Store> open(const config::CacheConfig& config, Tuning tuning = {});
  // The same for a given file, whatever the configured mode.
  static std::shared_ptr<Store> open_file(const std::string& path, Limits limits, Tuning tuning = {});

  // Writes what is still queued, then closes the file.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The live entry for `key` of the wanted kind, younger than max_age when given. An entry whose
  // checksum does not match is not returned and is deleted (one WARN line). Counts the hit on the
  // entry (written later). Any thread; a primary-key lookup under a mutex.
  std::optional<Entry> lookup(const Key& key, const Lookup& want);

  // Queues `entry` for the writer and returns at once: false when it is not taken (larger than
  // max_entry_bytes or the cap, or the queue full). A zero ttl means the default lifetime; the
  // store sets stored_at when it is unset. Replaces an entry of the same key and kind.
  bool put(const Key& key, Entry entry);

  // Deletes every entry; returns when done. False when the file could not be emptied.
  bool clear();
  // Waits until everything queued before the call is written (or dropped).
  void flush();

  // Read from the file; throws std::runtime_error when it cannot be read.
  Stats stats() const;
  Counters& counters() noexcept;
  const Counters& counters() const noexcept;
  const std::string& path() const noexcept;
  const Limits& limits() const noexcept;

  struct State;

 private:
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varnhold::cache
