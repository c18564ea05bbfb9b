/*
 * Keeps answers in one SQLite file that a single writer thread changes and callers read through a
 * second, read-only connection. put() leaves a copy in `unwritten` and queues an operation; run()
 * takes the whole queue as a batch, and apply() writes it in one transaction, evicts down to the
 * budget and then updates `present`. lookup() asks `unwritten`, then `present`, then the file, and
 * notes a hit from the file for the next batch. flush() and clear() wait for the writer. The
 * queue, `present`, `touches`, `unwritten` and the reader each have their own mutex.
 */
#include "cache/store.hpp"

#include "base/sha256.hpp"
#include "base/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cache/store_path.hpp"
#include "ledger/sqlite.hpp"
#include "log/log.hpp"

namespace varnhold::cache {
namespace {

namespace fs = std::filesystem;
namespace sql = ledger::sql;
using SysClock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Must equal the user_version that kSchema sets: open_writer() takes a file with a higher number
// for damaged.
constexpr int kSchemaVersion = 1;
// Bytes counted for a row besides its body and content type: key, numbers, index entries.
constexpr std::uint64_t kRowOverhead = 160;
constexpr std::uint64_t kMiB = 1ULL << 20;

// Small columns first: reading them never walks the overflow pages of a large body.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS entries (
  key BLOB NOT NULL,
  stream INTEGER NOT NULL,
  status INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  size INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  checksum BLOB NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY (key, stream));
CREATE INDEX IF NOT EXISTS entries_by_use ON entries (last_used);
CREATE INDEX IF NOT EXISTS entries_by_expiry ON entries (expires_at);
PRAGMA user_version = 1;
)";

std::int64_t to_ms(SysClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}
SysClock::time_point from_ms(std::int64_t ms) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(milliseconds(ms)));
}

// For a body of 1000 bytes and "application/json" (16 bytes) this gives 1000 + 16 + 160 = 1176.
// The sum is stored in the row, and the running total is built from these figures.
std::uint64_t row_size(const Entry& e) {
  return e.body.size() + e.content_type.size() + kRowOverhead;
}
// What the entries may take together: the rest of the cap is for pages, indexes and the WAL.
std::uint64_t budget(const Limits& limits) {
  // With a cap of 800 MiB, 100 are held back and the entries get 700.
  return limits.max_bytes - limits.max_bytes / 8;
}

using Digest = std::array<unsigned char, 32>;

// SHA-256 over everything a hit replays.
Digest checksum(unsigned status, std::string_view content_type, bool stream, std::string_view body) {
  // The content type's length goes in so that its border with the body is fixed: "ab" before "c"
  // and "a" before "bc" hash differently. After a change to this layout the rows already stored
  // would fail the check in lookup() and be deleted.
  const std::string head = fmt::format("{}\n{}\n{}\n{}", status, stream ? 1 : 0, content_type.size(), content_type);
  const base::Sha256 digest = base::sha256({head, body});
  Digest out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// The first eight bytes of a key, as the filter of present keys holds it.
std::uint64_t prefix_of(std::string_view key_bytes) {
  // Starts at zero so that a key shorter than eight bytes still gives a defined number. Two keys
  // with the same prefix share a count, which costs a needless query and nothing else.
  std::uint64_t p = 0;
  std::memcpy(&p, key_bytes.data(), std::min(key_bytes.size(), sizeof p));
  return p;
}

std::string_view bytes_of(const Key& key) {
  return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}

// A file that opens but whose content is not a sound cache file of this version.
struct DamagedFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_damage(const sql::Error& e) {
  // Extended codes keep the primary one in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
  // 0xff is 11, SQLITE_CORRUPT.
  const int primary = e.code() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::int64_t single_int(sql::Connection& db, std::string_view query) {
  auto st = db.prepare(query);
  return st.step() ? st.int64(0) : 0;
}

// Opens the file for writing, checks it and brings it to the current schema. Damage shows up as
// DamagedFile or as an SQLite error that is_damage() knows; open_file() relies on that to tell it
// from other failures.
std::unique_ptr<sql::Connection> open_writer(const std::string& path, const Limits& limits, const Tuning& tuning) {
  // The connection is opened without SQLITE_OPEN_CREATE, so the file has to be there first.
  base::create_private_file(path);
  // NOMUTEX leaves out SQLite's own locking. That holds here because the opening thread is done
  // with the connection before the writer thread starts.
  auto db = std::make_unique<sql::Connection>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db->handle(), tuning.busy_timeout_ms);
  const auto version = single_int(*db, "PRAGMA user_version");  // a file that is no database fails here
  {
    auto check = db->prepare("PRAGMA quick_check");
    if (!check.step()) throw DamagedFile("quick_check gave no answer");
    if (const std::string verdict = check.text(0); verdict != "ok") throw DamagedFile("quick_check: " + verdict);
  }
  if (version > kSchemaVersion) throw DamagedFile(fmt::format("unknown schema version {}", version));
  if (version == 0) db->exec("PRAGMA auto_vacuum = INCREMENTAL");  // takes effect before the first table only
  db->exec("PRAGMA journal_mode = WAL");
  // In WAL mode this skips the sync at each commit: a power cut may lose the latest commits but
  // does not damage the file, which is enough for a cache.
  db->exec("PRAGMA synchronous = NORMAL");
  // An eighth of the cap, at most 64 MiB: a cap of 256 MiB gives 32, one of 1024 MiB gives 64.
  // SQLite cuts a longer WAL file back to this size when it starts the log over.
  const auto wal_limit = std::min<std::uint64_t>(limits.max_bytes / 8, 64 * kMiB);
  db->exec(fmt::format("PRAGMA journal_size_limit = {}", wal_limit).c_str());
  // Harmless on a file that already has the tables, and it sets user_version for a new one.
  db->exec(kSchema);
  return db;
}

std::string utc_stamp() {
  const std::time_t t = SysClock::to_time_t(SysClock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Moves a damaged file and its WAL out of the way; the shared-memory index is rebuilt anyway.
std::string set_aside(const std::string& path) {
  const std::string aside = path + ".corrupt-" + utc_stamp();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot rename {}: {}", path, ec.message()));
  // The old WAL must not stay beside the new file of the same name. It may well not exist, so
  // errors here and in the next line are ignored.
  fs::rename(path + "-wal", aside + "-wal", ec);
  fs::remove(path + "-shm", ec);
  return aside;
}

struct Put {
  Key key;
  Entry entry;
};
// Makes the writer run a batch, which writes the hits noted since the last one (State::touches).
struct Touch {
  Key key;
  bool stream;
  std::int64_t when_ms;
};
struct Forget {
  Key key;
  bool stream;
};
struct Clear {
  // True once the deletion is committed, false when it failed. Shared because a promise cannot be
  // copied, while put() copies an Op through an initializer list and apply() keeps a second
  // handle.
  std::shared_ptr<std::promise<bool>> done;
};
using Op = std::variant<Put, Touch, Forget, Clear>;

struct WriterStatements {
  // Prepared once and reused for each batch. Replacing a row sets its hits back to 0; a touch
  // takes the later of the two times, so last_used does not go backwards.
  explicit WriterStatements(sql::Connection& db)
      : size_of(db.prepare("SELECT size FROM entries WHERE key = ?1 AND stream = ?2")),
        insert(db.prepare(
            "INSERT OR REPLACE INTO entries (key, stream, status, stored_at, expires_at, last_used, hits, "
            "input_tokens, output_tokens, size, content_type, checksum, body) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, ?12)")),
        touch(db.prepare("UPDATE entries SET last_used = max(last_used, ?3), hits = hits + ?4 "
                         "WHERE key = ?1 AND stream = ?2")),
        forget(db.prepare("DELETE FROM entries WHERE key = ?1 AND stream = ?2")),
        clear(db.prepare("DELETE FROM entries")),
        oldest(db.prepare("SELECT key, stream, size FROM entries ORDER BY last_used LIMIT 1")),
        expired_size(db.prepare("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM entries WHERE expires_at <= ?1")),
        expire(db.prepare("DELETE FROM entries WHERE expires_at <= ?1")),
        total(db.prepare("SELECT COALESCE(SUM(size), 0) FROM entries")),
        keys(db.prepare("SELECT key FROM entries")) {}

  sql::Statement size_of, insert, touch, forget, clear, oldest, expired_size, expire, total, keys;
};

}  // namespace

struct Store::State {
  std::string path;
  Limits limits;
  Tuning tuning;
  Counters counters;

  std::unique_ptr<sql::Connection> writer_db;  // the writer thread's once it runs
  std::uint64_t total = 0;                     // writer thread: sum of the rows' sizes
  std::atomic<bool> write_failing{false};
  std::atomic<bool> read_failing{false};

  // The keys the file holds, by their first eight bytes with a count of rows (one per kind), so
  // that a miss needs no query. Only the writer changes it, after each commit: a key counted
  // that is already gone costs one query, a key not yet counted one miss.
  mutable std::mutex present_m;
  std::unordered_map<std::uint64_t, std::uint32_t> present;
  // Changes of the batch being written, in order: +1 a new row, -1 a deleted one, 0 all gone.
  std::vector<std::pair<std::uint64_t, int>> present_changes;

  // False means that the file had no such row at the last update. True is only a hint, since the
  // row may be expired, just deleted or another key with the same prefix.
  bool may_hold(const Key& key) const {
    std::lock_guard lk(present_m);
    return present.contains(prefix_of(bytes_of(key)));
  }
  void reload_present(WriterStatements& st) {
    // Filled without the lock, so lookups wait for no more than the swap.
    std::unordered_map<std::uint64_t, std::uint32_t> found;
    while (st.keys.step()) ++found[prefix_of(st.keys.blob(0))];
    st.keys.reset();
    std::lock_guard lk(present_m);
    present.swap(found);
  }
  void apply_present_changes() {
    std::lock_guard lk(present_m);
    // The order matters: a clear followed by a put must leave the put's key counted.
    for (const auto& [prefix, delta] : present_changes) {
      if (delta == 0) {
        present.clear();
      } else if (delta > 0) {
        // A key stored in both kinds counts 2; when one row goes, 1 is left and may_hold() still
        // says yes.
        ++present[prefix];
      } else if (const auto it = present.find(prefix); it != present.end() && --it->second == 0) {
        present.erase(it);
      }
    }
    present_changes.clear();
  }

  std::mutex m;
  std::condition_variable wake;     // work and stop, for the writer
  std::condition_variable handled;  // progress, for flush()
  std::vector<Op> queue;
  std::uint64_t queued = 0;  // operations queued so far
  std::uint64_t done = 0;    // operations applied or dropped so far
  bool stop = false;
  std::thread writer;

  // Entries put but not yet written, so that a request right after the one that stored an answer
  // finds it. The writer drops each once its batch is applied (written or not).
  // Hits not yet written, by entry. The writer takes them all at the start of each batch (a put, a
  // forget, a clear or a flush), before an eviction can need them: a hit queues nothing and wakes
  // no one (one queued update per hit kept the writer as busy as a worker).
  struct PendingTouch {
    std::int64_t when_ms = 0;
    std::uint64_t hits = 0;
  };
  std::mutex touches_m;
  std::map<std::pair<Key, bool>, PendingTouch> touches;

  void note_hit(const Key& key, bool stream, std::int64_t now_ms) {
    std::lock_guard lk(touches_m);
    PendingTouch& pending = touches[std::pair(key, stream)];
    // Threads may get here in another order than they read the clock, so the later time is kept.
    pending.when_ms = std::max(pending.when_ms, now_ms);
    ++pending.hits;
  }
  std::map<std::pair<Key, bool>, PendingTouch> take_touches() {
    std::lock_guard lk(touches_m);
    // Leaves an empty map behind in the same locked step, so a hit noted from here on belongs to
    // the next batch.
    return std::exchange(touches, {});
  }

  mutable std::mutex unwritten_m;
  std::map<std::pair<Key, bool>, Entry> unwritten;

  void remember_unwritten(const Key& key, const Entry& entry) {
    std::lock_guard lk(unwritten_m);
    unwritten.insert_or_assign(std::pair(key, entry.stream), entry);
  }
  void forget_unwritten(const std::vector<Op>& batch) {
    std::lock_guard lk(unwritten_m);
    for (const Op& op : batch) {
      if (std::holds_alternative<Clear>(op)) unwritten.clear();
      const auto* put = std::get_if<Put>(&op);
      if (put == nullptr) continue;
      const auto it = unwritten.find(std::pair(put->key, put->entry.stream));
      // While the batch was being written a newer put may have replaced this copy. Its stored_at
      // then differs, and it stays until its own batch is done.
      if (it != unwritten.end() && it->second.stored_at == put->entry.stored_at) unwritten.erase(it);
    }
  }
  // The unwritten entry of `key` and `stream`, when it is live and born after `born_after_ms`.
  std::optional<Entry> find_unwritten(const Key& key, bool stream, std::int64_t now_ms, std::int64_t born_after_ms) const {
    std::lock_guard lk(unwritten_m);
    const auto it = unwritten.find(std::pair(key, stream));
    if (it == unwritten.end()) return std::nullopt;
    const std::int64_t born = to_ms(it->second.stored_at);
    // Dead from the very millisecond of expiry, as in the file's query: born at 1000 with a ttl of
    // 2 s, it is found at 2999 but not at 3000.
    if (born + std::chrono::duration_cast<milliseconds>(it->second.ttl).count() <= now_ms || born < born_after_ms)
      return std::nullopt;
    return it->second;
  }

  mutable std::mutex read_m;
  // Declared before its statements, so they are destroyed first. All three are used under read_m,
  // because this connection has no lock of its own.
  std::unique_ptr<sql::Connection> reader_db;
  mutable sql::Statement lookup;
  mutable sql::Statement stats;

  // Queues an operation; false when the queue is full (Clear is always taken).
  bool enqueue(Op op) {
    {
      std::lock_guard lk(m);
      // A Clear must get in, because clear() waits for its promise; dropped, it would end that
      // wait with a broken promise exception.
      if (queue.size() >= tuning.queue_capacity && !std::holds_alternative<Clear>(op)) return false;
      queue.push_back(std::move(op));
      ++queued;
    }
    // Notified after the lock is released, so the writer does not wake just to wait for it.
    wake.notify_one();
    return true;
  }

  void run();
  void apply(WriterStatements& st, std::vector<Op>& batch);
  void sweep(WriterStatements& st);
  void shrink() noexcept {
    // Gives free pages back to the file system, which the auto_vacuum mode chosen in open_writer()
    // makes possible. The result is ignored: at worst the file stays larger for a while.
    sqlite3_exec(writer_db->handle(), "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
  }
  void recount(WriterStatements& st) {
    total = st.total.step() ? static_cast<std::uint64_t>(st.total.int64(0)) : 0;
    st.total.reset();
    counters.bytes.store(total, std::memory_order_relaxed);
  }
  void write_failed(std::string_view what) {
    // Warns once per run of failures; the next batch that commits clears the flag.
    if (!write_failing.exchange(true))
      log::warn(log::kServer, "Response cache: writing {} failed: {}; answers are not stored until it works",
                path, what);
  }
};

// Writes one batch as a single transaction: the hits, then the operations in queue order, then
// evictions. `total` and `present_changes` move along with it but are published only after the
// commit.
void Store::State::apply(WriterStatements& st, std::vector<Op>& batch) {
  std::vector<std::shared_ptr<std::promise<bool>>> clears;
  // Collected first, because both ways out of this function must answer each waiting clear().
  for (Op& op : batch)
    if (auto* c = std::get_if<Clear>(&op)) clears.push_back(c->done);
  std::uint64_t evicted = 0;
  std::uint64_t stored = 0;
  // Before the batch's operations: the hits noted before them (their last use counts for the
  // eviction below).
  const auto hits = take_touches();
  try {
    sql::Transaction tx(*writer_db);
    for (const auto& [entry, pending] : hits) {
      st.touch.bind_blob(1, bytes_of(entry.first))
          .bind(2, std::int64_t{entry.second})
          .bind(3, pending.when_ms)
          .bind(4, static_cast<std::int64_t>(pending.hits))
          .run();
    }
    for (Op& op : batch) {
      if (auto* put = std::get_if<Put>(&op)) {
        const Entry& e = put->entry;
        std::uint64_t old = 0;
        // INSERT OR REPLACE drops the old row silently, so its size is read beforehand. A row that
        // was already there adds nothing to `present`.
        st.size_of.bind_blob(1, bytes_of(put->key)).bind(2, std::int64_t{e.stream});
        if (st.size_of.step())
          old = static_cast<std::uint64_t>(st.size_of.int64(0));
        else
          present_changes.emplace_back(prefix_of(bytes_of(put->key)), 1);
        st.size_of.reset();
        const Digest sum = checksum(e.status, e.content_type, e.stream, e.body);
        const std::int64_t stored_at = to_ms(e.stored_at);
        const std::uint64_t size = row_size(e);
        st.insert.bind_blob(1, bytes_of(put->key))
            .bind(2, std::int64_t{e.stream})
            .bind(3, std::int64_t{e.status})
            .bind(4, stored_at)
            .bind(5, stored_at + std::chrono::duration_cast<milliseconds>(e.ttl).count())
            .bind(6, stored_at)
            .bind(7, static_cast<std::int64_t>(e.input_tokens))
            .bind(8, static_cast<std::int64_t>(e.output_tokens))
            .bind(9, static_cast<std::int64_t>(size))
            .bind_unowned(10, e.content_type)
            .bind_blob(11, std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()))
            .bind_blob(12, e.body)
            .run();
        // A new row of 1500 bytes over an old one of 1200 turns a total of 5000 into 5300.
        total = total - old + size;
        ++stored;
      } else if (std::holds_alternative<Touch>(op)) {
        // The hits themselves were written at the batch's start.
      } else if (auto* forget = std::get_if<Forget>(&op)) {
        st.size_of.bind_blob(1, bytes_of(forget->key)).bind(2, std::int64_t{forget->stream});
        if (st.size_of.step()) {
          total -= static_cast<std::uint64_t>(st.size_of.int64(0));
          present_changes.emplace_back(prefix_of(bytes_of(forget->key)), -1);
        }
        st.size_of.reset();
        st.forget.bind_blob(1, bytes_of(forget->key)).bind(2, std::int64_t{forget->stream}).run();
      } else {
        st.clear.run();
        total = 0;
        // A delta of 0 stands for a cleared table; the prefix beside it is not looked at.
        present_changes.emplace_back(0, 0);
      }
    }
    // The least recently used go until the rest fits.
    while (total > budget(limits)) {
      if (!st.oldest.step()) {
        st.oldest.reset();
        // No row is left though the total says otherwise. Zero is then the true sum, and without
        // the break the loop would not end.
        total = 0;
        break;
      }
      // Copied, because the blob belongs to the statement, which is reset before the key is used.
      const std::string key(st.oldest.blob(0));
      const std::int64_t stream = st.oldest.int64(1);
      // Clamped, since an unsigned total that went below zero would wrap to a huge number and
      // evict everything.
      total -= std::min<std::uint64_t>(total, static_cast<std::uint64_t>(st.oldest.int64(2)));
      st.oldest.reset();
      st.forget.bind_blob(1, key).bind(2, stream).run();
      present_changes.emplace_back(prefix_of(key), -1);
      ++evicted;
    }
    tx.commit();
    write_failing.store(false);
    // After the commit, so that a batch that fails leaves the filter as it was.
    apply_present_changes();
  } catch (const std::exception& e) {
    write_failed(e.what());
    for (auto& c : clears) c->set_value(false);
    present_changes.clear();
    try {
      // The failed batch may already have moved `total`, so it and the filter are read from the
      // file again. If that fails too, the old figures stay.
      recount(st);
      reload_present(st);
    } catch (const std::exception&) {
    }
    return;
  }
  counters.stored.fetch_add(stored, std::memory_order_relaxed);
  counters.evicted.fetch_add(evicted, std::memory_order_relaxed);
  counters.bytes.store(total, std::memory_order_relaxed);
  // Outside the transaction, and only when rows were evicted or cleared.
  if (evicted > 0 || !clears.empty()) shrink();
  // Answered once the counters say what the file holds.
  for (auto& c : clears) c->set_value(true);
}

void Store::State::sweep(WriterStatements& st) {
  const std::int64_t now = to_ms(SysClock::now());
  try {
    sql::Transaction tx(*writer_db);
    // Size and number are taken before the deletion, in the same transaction, so they describe the
    // very rows that go.
    st.expired_size.bind(1, now);
    std::uint64_t gone = 0;
    std::int64_t rows = 0;
    if (st.expired_size.step()) {
      gone = static_cast<std::uint64_t>(st.expired_size.int64(0));
      rows = st.expired_size.int64(1);
    }
    st.expired_size.reset();
    // With nothing expired the transaction ends without a commit and the file is not written.
    if (rows == 0) return;
    st.expire.bind(1, now).run();
    tx.commit();
    // The deletion does not report which keys went, so the filter is rebuilt instead of counted
    // down.
    reload_present(st);
    total -= std::min(total, gone);
    counters.bytes.store(total, std::memory_order_relaxed);
    shrink();
  } catch (const std::exception& e) {
    write_failed(e.what());
  }
}

void Store::State::run() {
  // Stays empty when preparing the statements fails. The thread runs on all the same and drains
  // the queue, answering each Clear with false, so that clear() and flush() do not wait forever.
  std::optional<WriterStatements> st;
  try {
    st.emplace(*writer_db);
    recount(*st);
    sweep(*st);
  } catch (const std::exception& e) {
    write_failed(e.what());
  }
  // The steady clock keeps the interval even when the system time is changed.
  auto next_sweep = std::chrono::steady_clock::now() + tuning.sweep_every;
  std::vector<Op> batch;
  std::unique_lock lk(m);
  for (;;) {
    wake.wait_until(lk, next_sweep, [&] { return stop || !queue.empty(); });
    // `batch` is empty here, so the swap empties the queue and everything in it becomes one
    // transaction.
    batch.swap(queue);
    // Released while the disk is at work; callers can go on queueing.
    lk.unlock();
    if (!batch.empty()) {
      if (st) {
        apply(*st, batch);
      } else {
        for (Op& op : batch)
          if (auto* c = std::get_if<Clear>(&op)) c->done->set_value(false);
      }
      // Only after apply(), so that an entry is findable in memory until the file has it. One that
      // could not be written is dropped too.
      forget_unwritten(batch);
    }
    if (st && std::chrono::steady_clock::now() >= next_sweep) {
      sweep(*st);
      next_sweep = std::chrono::steady_clock::now() + tuning.sweep_every;
    }
    const auto n = batch.size();
    batch.clear();
    lk.lock();
    // Counted last, dropped operations included: when flush() wakes, the batch and its clean-up
    // are behind it.
    done += n;
    handled.notify_all();
    // Stopping waits for an empty queue, so operations queued before the stop are still handled.
    if (stop && queue.empty()) break;
  }
}

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Returns null when the cache is switched off or cannot be used, so callers must be ready to work
// without a store.
std::shared_ptr<Store> Store::open(const config::CacheConfig& config, Tuning tuning) {
  if (!config.exact()) return nullptr;
  if (auto crypto = base::load_sha256(); !crypto) {
    log::warn(log::kServer, "Response cache off: {}", crypto.error());
    return nullptr;
  }
  const std::string path = cache_file(config.cache_dir);
  if (path.empty()) {
    log::warn(log::kServer, "Response cache off: no cache folder is set and no home folder is known");
    return nullptr;
  }
  // The configured sizes count in MiB: 2 becomes 2097152 bytes.
  const Limits limits{config.max_entry_mb * kMiB, config.max_mb * kMiB,
                      std::chrono::minutes(config.ttl_minutes)};
  return open_file(path, limits, tuning);
}

std::shared_ptr<Store> Store::open_file(const std::string& path, Limits limits, Tuning tuning) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->limits = limits;
  state->tuning = tuning;
  try {
    base::make_private_folders(fs::path(path).parent_path());
    try {
      state->writer_db = open_writer(path, limits, tuning);
    } catch (const std::exception& e) {
      const auto* sql_error = dynamic_cast<const sql::Error*>(&e);
      // Only damage leads to a new file. Anything else, a locked file or missing rights for
      // instance, is thrown on to the outer handler, which turns the cache off and leaves the file
      // in place.
      if (dynamic_cast<const DamagedFile*>(&e) == nullptr && (sql_error == nullptr || !is_damage(*sql_error))) throw;
      state->writer_db.reset();
      const std::string aside = set_aside(path);
      log::warn(log::kServer, "Response cache: {} is damaged ({}); set aside as {}, starting a new one", path,
                e.what(), aside);
      state->writer_db = open_writer(path, limits, tuning);
    }
    {
      // Before the first lookup: the keys already in the file.
      auto keys = state->writer_db->prepare("SELECT key FROM entries");
      while (keys.step()) ++state->present[prefix_of(keys.blob(0))];
    }
    // Comes after the writer, because a read-only connection can create neither the file nor the
    // tables that its statements name.
    state->reader_db = std::make_unique<sql::Connection>(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    // Short, because it runs on the caller's thread: a lookup that cannot get its lock in about 20
    // ms counts as a miss.
    sqlite3_busy_timeout(state->reader_db->handle(), 20);
    // ?3 lets the other kind in as well; the ordering still puts a row of the wanted kind first.
    state->lookup = state->reader_db->prepare(
        "SELECT stream, status, stored_at, expires_at, input_tokens, output_tokens, content_type, checksum, body "
        "FROM entries WHERE key = ?1 AND (stream = ?2 OR ?3) AND expires_at > ?4 AND stored_at > ?5 "
        "ORDER BY stream = ?2 DESC LIMIT 1");
    state->stats = state->reader_db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(hits), 0) FROM entries WHERE expires_at > ?1");
  } catch (const std::exception& e) {
    log::warn(log::kServer, "Response cache off: cannot open {}: {}", path, e.what());
    return nullptr;
  }
  State* s = state.get();
  // Started last, when nothing else touches the writer's connection. The plain pointer stays good
  // because moving the unique_ptr does not move the State, and the destructor joins the thread.
  s->writer = std::thread([s] { s->run(); });
  return std::shared_ptr<Store>(new Store(std::move(state)));
}

Store::~Store() {
  state_->enqueue(Touch{Key{}, false, 0});  // a last batch writes the hits noted so far
  {
    std::lock_guard lk(state_->m);
    // Set under the lock: otherwise the writer could test it just before the change and start
    // waiting just after the notification.
    state_->stop = true;
  }
  state_->wake.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
}

std::optional<Entry> Store::lookup(const Key& key, const Lookup& want) {
  State& s = *state_;
  const auto now = SysClock::now();
  const std::int64_t now_ms = to_ms(now);
  // The earliest birth accepted: at 10000 ms a max_age of 3 s gives 7000. Without a max_age the
  // smallest number lets any row pass.
  const std::int64_t born_after =
      want.max_age ? now_ms - std::chrono::duration_cast<milliseconds>(*want.max_age).count()
                   : std::numeric_limits<std::int64_t>::min();
  if (auto e = s.find_unwritten(key, want.stream, now_ms, born_after)) return e;
  if (want.either_kind) {
    if (auto e = s.find_unwritten(key, !want.stream, now_ms, born_after)) return e;
  }
  // Asked before read_m is taken, so most misses neither query the file nor wait for other
  // readers.
  if (!s.may_hold(key)) return std::nullopt;
  Entry e;
  std::string sum;
  {
    // Held only while the row is copied out; the checksum over a large body is computed after it
    // is released.
    std::lock_guard lk(s.read_m);
    sql::Statement& st = s.lookup;
    try {
      st.bind_blob(1, bytes_of(key))
          .bind(2, std::int64_t{want.stream})
          .bind(3, std::int64_t{want.either_kind})
          .bind(4, now_ms)
          .bind(5, born_after);
      if (!st.step()) {
        st.reset();
        s.read_failing.store(false);
        return std::nullopt;
      }
      // Taken from the row, not from the request, because with either_kind the other kind may have
      // been found.
      e.stream = st.int64(0) != 0;
      e.status = static_cast<unsigned>(st.int64(1));
      e.stored_at = from_ms(st.int64(2));
      e.ttl = std::chrono::duration_cast<std::chrono::seconds>(milliseconds(st.int64(3) - st.int64(2)));
      e.input_tokens = static_cast<std::uint64_t>(st.int64(4));
      e.output_tokens = static_cast<std::uint64_t>(st.int64(5));
      e.content_type = st.text(6);
      sum = st.blob(7);
      e.body = st.blob(8);
      st.reset();
      s.read_failing.store(false);
    } catch (const std::exception& error) {
      st.reset();
      if (!s.read_failing.exchange(true))
        log::warn(log::kServer, "Response cache: reading {} failed: {}; serving without it", s.path, error.what());
      return std::nullopt;
    }
  }
  const Digest expected = checksum(e.status, e.content_type, e.stream, e.body);
  if (sum.size() != expected.size() || std::memcmp(sum.data(), expected.data(), expected.size()) != 0) {
    log::warn(log::kServer, "Response cache: an entry of {} does not match its checksum; deleted", s.path);
    // Queued, because only the writer may change the file. If the queue is full the row stays, and
    // the next lookup that reads it tries again.
    s.enqueue(Forget{key, e.stream});
    return std::nullopt;
  }
  s.note_hit(key, e.stream, now_ms);  // written with the writer's next batch
  return e;
}

bool Store::put(const Key& key, Entry entry) {
  State& s = *state_;
  // The second test covers a row larger than the whole budget: it would push out every other entry
  // and then itself.
  if (entry.body.size() > s.limits.max_entry_bytes || row_size(entry) > budget(s.limits)) return false;
  if (entry.ttl.count() <= 0) entry.ttl = s.limits.ttl;
  if (entry.stored_at == SysClock::time_point{}) entry.stored_at = SysClock::now();
  // Before queueing: the writer might otherwise finish the batch first, and the copy noted
  // afterwards would not be dropped by it.
  s.remember_unwritten(key, entry);
  if (s.enqueue(Put{key, entry})) return true;
  // Takes the copy back when the queue is full. The comparison of stored_at spares an entry that
  // another thread has put in its place meanwhile.
  s.forget_unwritten({Op(Put{key, std::move(entry)})});
  return false;
}

bool Store::clear() {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  state_->enqueue(Clear{std::move(done)});
  // Waits until the writer has handled the batch that holds the Clear.
  const bool cleared = result.get();
  // The writer forgets the unwritten entries after it answers: none of them may be found from now on.
  std::lock_guard lk(state_->unwritten_m);
  state_->unwritten.clear();
  return cleared;
}

void Store::flush() {
  State& s = *state_;
  s.enqueue(Touch{Key{}, false, 0});  // a batch, so that the hits noted so far are written too
  std::unique_lock lk(s.m);
  // Read after queueing, so it covers this call's own operation and everything before it: with 7
  // queued and 5 done it waits for two more.
  const std::uint64_t target = s.queued;
  s.wake.notify_one();
  s.handled.wait(lk, [&] { return s.done >= target; });
}

Stats Store::stats() const {
  const State& s = *state_;
  Stats out;
  std::lock_guard lk(s.read_m);
  // Expired rows that no sweep has removed yet are left out here, while file_bytes below covers
  // the whole file.
  s.stats.bind(1, to_ms(SysClock::now()));
  if (s.stats.step()) {
    out.entries = static_cast<std::uint64_t>(s.stats.int64(0));
    out.bytes = static_cast<std::uint64_t>(s.stats.int64(1));
    out.hits = static_cast<std::uint64_t>(s.stats.int64(2));
  }
  s.stats.reset();
  // 300 pages of 4096 bytes give 1228800. It uses the reader's connection and therefore stays
  // under read_m.
  out.file_bytes = static_cast<std::uint64_t>(single_int(*s.reader_db, "PRAGMA page_count") *
                                              single_int(*s.reader_db, "PRAGMA page_size"));
  return out;
}

Counters& Store::counters() noexcept {
  return state_->counters;
}
const Counters& Store::counters() const noexcept {
  return state_->counters;
}
const std::string& Store::path() const noexcept {
  return state_->path;
}
const Limits& Store::limits() const noexcept {
  return state_->limits;
}

}  // namespace varnhold::cache
