/*
 * Keeps access keys and their daily use in a SQLite file, reached through one connection held in
 * Impl. Opening goes in a fixed order: hashing is loaded, the file is made private, then SQLite
 * connects and the tables are created. Administrative calls add, revoke and list keys, while the
 * service reads records and totals, adds its own counts and polls a change counter. Exceptions
 * from the database are caught in each operation and returned as error text, so callers handle a
 * single kind of failure.
 */
#include "auth/key_store.hpp"

#include "base/sha256.hpp"
#include "base/user_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "auth/key_text.hpp"
#include "config/config_error.hpp"
#include "ledger/sqlite.hpp"

namespace varnhold::auth {

namespace fs = std::filesystem;
namespace sql = ledger::sql;
using std::chrono::sys_days;

namespace {

// IF NOT EXISTS lets every open run this text. The two tables are tied by name alone, with no
// foreign key, and (name, day) as the primary key is what add_use relies on to merge counts into
// one row per day. A NULL limit, expiry or revoked_ms means it is not set.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys ("
    "  name TEXT PRIMARY KEY,"
    "  digest BLOB NOT NULL UNIQUE CHECK (length(digest) = 32),"
    "  models TEXT NOT NULL,"  // one model name per line
    "  daily_tokens INTEGER,"
    "  rpm INTEGER,"
    "  expires TEXT,"  // YYYY-MM-DD, the first UTC day refused
    "  created_ms INTEGER NOT NULL,"
    "  revoked_ms INTEGER"
    ");"
    "CREATE TABLE IF NOT EXISTS key_use ("
    "  name TEXT NOT NULL,"
    "  day TEXT NOT NULL,"  // YYYY-MM-DD, UTC
    "  requests INTEGER NOT NULL,"
    "  tokens INTEGER NOT NULL,"
    "  PRIMARY KEY (name, day)"
    ") WITHOUT ROWID;";

std::string errno_text(int error) {
  return std::strerror(error);
}

// Makes the file's folder (0700 when made here) and the file itself (0600), so that SQLite,
// which creates with 0644, never creates it; an existing file readable by others is narrowed.
std::expected<void, std::string> prepare_file(const std::string& path) {
  const fs::path file(path);
  const fs::path parent = file.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    // Folders further up are made with the default mode; only the file's own folder gets 0700. For
    // a/b/keys.sqlite3 with neither folder present, a is ordinary and b is private.
    if (const auto grand = parent.parent_path(); !grand.empty()) fs::create_directories(grand, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
    // EEXIST is accepted because another process may create the folder between the check above and
    // this call.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), errno_text(errno)));
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The 0600
  // applies only when this call creates the file; the mode of an existing one is handled below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, errno_text(errno)));
  struct stat st {};
  std::expected<void, std::string> result;
  // The checks and the mode change work on the open descriptor, so they concern the very file that
  // was opened, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(fmt::format("cannot read {}: {}", path, errno_text(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(fmt::format("{} is not a regular file", path));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    result = std::unexpected(fmt::format("cannot make {} private (mode 0600): {}", path, errno_text(errno)));
  }
  ::close(fd);
  return result;
}

std::int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Floor rounds towards the past, so a time before 1970 also lands on the day that contains it: -1
// ms is 1969-12-31, where a truncating cast would give 1970-01-01.
sys_days day_of_millis(std::int64_t ms) {
  return std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(ms)));
}

// The inverse of split_models for lists of non-empty names without newlines, which KeyStore::add
// enforces. An empty list is stored as an empty text and read back as an empty list, keeping its
// meaning of local route only.
std::string join_models(const std::vector<std::string>& models) {
  std::string out;
  for (const auto& m : models) {
    if (!out.empty()) out += '\n';
    out += m;
  }
  return out;
}

std::vector<std::string> split_models(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Keeps NULL apart from 0: NULL is no limit, while a stored 0 is a limit that admits nothing.
std::optional<std::uint64_t> optional_count(const sql::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return static_cast<std::uint64_t>(st.int64(column));
}

std::optional<std::int64_t> as_int64(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Reads the limits from columns models, daily_tokens, rpm, expires starting at `first`.
KeyLimits read_limits(const sql::Statement& st, int first) {
  KeyLimits limits;
  limits.models = split_models(st.text(first));
  limits.daily_tokens = optional_count(st, first + 1);
  limits.rpm = optional_count(st, first + 2);
  if (!st.is_null(first + 3)) limits.expires = parse_day(st.text(first + 3));
  return limits;
}

}  // namespace

std::expected<std::string, std::string> keys_path(const config::AuthConfig& auth) {
  if (auth.keys_path && !auth.keys_path->empty()) return *auth.keys_path;
  const auto base = base::user_data_home();
  if (!base) return std::unexpected(std::string("no home folder for the keys file; set auth.keys_path"));
  return (*base / "varnhold" / "keys.sqlite3").string();
}

// The member order matters: path is initialised before db, which opens it, and version is
// destroyed before the connection it was prepared on.
struct KeyStore::Impl {
  // SQLITE_OPEN_CREATE is left out, so a file that is missing at this point is an error and SQLite
  // does not create it with its own mode.
  explicit Impl(std::string file)
      : path(std::move(file)), db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX) {}

  std::string path;
  sql::Connection db;
  sql::Statement version;  // PRAGMA data_version, kept prepared for the polls

  std::string fail(std::string_view doing, const std::exception& e) const {
    return fmt::format("keys file {}: {}: {}", path, doing, e.what());
  }
};

KeyStore::KeyStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from store has a null impl_ and may only be destroyed or assigned to.
KeyStore::KeyStore(KeyStore&&) noexcept = default;
KeyStore& KeyStore::operator=(KeyStore&&) noexcept = default;
KeyStore::~KeyStore() = default;

const std::string& KeyStore::path() const {
  return impl_->path;
}

std::expected<KeyStore, std::string> KeyStore::open(const std::string& path) {
  // Keys are kept and checked as SHA-256 digests only.
  if (auto crypto = base::load_sha256(); !crypto) return std::unexpected(std::move(crypto.error()));
  if (auto ready = prepare_file(path); !ready) return std::unexpected(std::move(ready.error()));
  try {
    auto impl = std::make_unique<Impl>(path);
    // Set before the first statement, so that switching the journal mode and creating the tables
    // also wait up to 5 seconds for another process's lock before they fail.
    sqlite3_busy_timeout(impl->db.handle(), 5000);
    // WAL: readers and the writer do not block each other; NORMAL: commits without a sync,
    // safe against corruption in WAL mode.
    impl->db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    impl->db.exec(kSchema);
    // Prepared once here and stepped again by each data_version call, which saves parsing the
    // statement at every poll.
    impl->version = impl->db.prepare("PRAGMA data_version");
    return KeyStore(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("keys file {}: {}", path, e.what()));
  }
}

std::expected<std::string, std::string> KeyStore::add(std::string_view name, const KeyLimits& limits,
                                                       std::chrono::system_clock::time_point now) {
  if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
  // A newline would split one stored name into two when it is read back, and a comma is the
  // separator parse_models uses. The check stands here too because limits need not have come
  // through parse_models.
  for (const auto& m : limits.models)
    if (m.empty() || m.find_first_of(",\n\r") != std::string::npos)
      return std::unexpected(fmt::format("model name {} cannot be stored", config::quoted(m)));
  auto key = new_key();
  if (!key) return key;
  // The digest is what goes into the row; the key's text goes back to the caller and cannot be
  // recovered from the file afterwards.
  const Digest digest = sha256(*key);
  try {
    // The lookup and the insert share one transaction. The lookup is there to give a clear
    // message; the primary key on name would refuse a duplicate anyway, as a database error.
    sql::Transaction tx(impl_->db);
    auto exists = impl_->db.prepare("SELECT revoked_ms FROM keys WHERE name = ?1");
    exists.bind(1, name);
    // A revoked row keeps its name taken, so the use recorded in key_use under a name is never
    // mixed with that of a later key.
    if (exists.step())
      return std::unexpected(exists.is_null(0)
                                 ? fmt::format("a key named {} exists", name)
                                 : fmt::format("a revoked key named {} exists; choose another name", name));
    auto insert = impl_->db.prepare(
        "INSERT INTO keys (name, digest, models, daily_tokens, rpm, expires, created_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, name)
        .bind_blob(2, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))
        .bind(3, join_models(limits.models))
        .bind(4, as_int64(limits.daily_tokens))
        .bind(5, as_int64(limits.rpm));
    if (limits.expires)
      insert.bind(6, format_day(*limits.expires));
    else
      insert.bind(6, std::nullopt);
    insert.bind(7, millis(now)).run();
    tx.commit();
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("adding a key", e));
  }
  // Reached after the commit, so a caller never receives a key whose row was not stored.
  return key;
}

// The row stays and gains a time in revoked_ms: the name remains reserved, and load_all can still
// hand out the record marked as revoked.
std::expected<void, std::string> KeyStore::revoke(std::string_view name, std::chrono::system_clock::time_point now) {
  try {
    sql::Transaction tx(impl_->db);
    auto exists = impl_->db.prepare("SELECT revoked_ms FROM keys WHERE name = ?1");
    exists.bind(1, name);
    if (!exists.step()) return std::unexpected(fmt::format("no key named {}", name));
    // Refusing a second revocation preserves the time of the first.
    if (!exists.is_null(0)) return std::unexpected(fmt::format("the key {} is already revoked", name));
    // Ends the SELECT, which still stands on its row, before the same table is updated.
    exists.reset();
    auto update = impl_->db.prepare("UPDATE keys SET revoked_ms = ?1 WHERE name = ?2");
    update.bind(1, millis(now)).bind(2, name).run();
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("revoking a key", e));
  }
}

std::expected<std::vector<KeyListing>, std::string> KeyStore::list(sys_days today) {
  try {
    // Each subquery looks up use by key name, so a key that was never used still gets its row in
    // the list. max(day) compares text, which finds the latest day because format_day pads to
    // YYYY-MM-DD. The requests > 0 condition skips days holding tokens alone: a request admitted
    // before midnight can book its tokens on the next day, and that is not counted as a use of
    // that day.
    auto st = impl_->db.prepare(
        "SELECT k.name, k.models, k.daily_tokens, k.rpm, k.expires, k.revoked_ms, k.created_ms,"
        "  (SELECT requests FROM key_use u WHERE u.name = k.name AND u.day = ?1),"
        "  (SELECT tokens FROM key_use u WHERE u.name = k.name AND u.day = ?1),"
        "  (SELECT sum(requests) FROM key_use u WHERE u.name = k.name),"
        "  (SELECT sum(tokens) FROM key_use u WHERE u.name = k.name),"
        "  (SELECT max(day) FROM key_use u WHERE u.name = k.name AND u.requests > 0) "
        "FROM keys k ORDER BY k.name");
    st.bind(1, format_day(today));
    std::vector<KeyListing> out;
    while (st.step()) {
      KeyListing l;
      // The column numbers follow the SELECT list above: 1 to 4 are the limits, 5 and 6 the
      // revocation and creation times, 7 to 11 the subqueries. Adding a column in the middle
      // shifts them all.
      l.name = st.text(0);
      l.limits = read_limits(st, 1);
      l.revoked = !st.is_null(5);
      l.created = day_of_millis(st.int64(6));
      l.requests_today = static_cast<std::uint64_t>(st.int64(7));
      l.tokens_today = static_cast<std::uint64_t>(st.int64(8));
      l.requests_total = static_cast<std::uint64_t>(st.int64(9));
      l.tokens_total = static_cast<std::uint64_t>(st.int64(10));
      if (!st.is_null(11)) l.last_used = parse_day(st.text(11));
      out.push_back(std::move(l));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("listing the keys", e));
  }
}

std::expected<std::vector<KeyRecord>, std::string> KeyStore::load_all() {
  try {
    auto st = impl_->db.prepare(
        "SELECT name, digest, models, daily_tokens, rpm, expires, revoked_ms FROM keys ORDER BY name");
    std::vector<KeyRecord> out;
    while (st.step()) {
      const std::string_view blob = st.blob(1);
      // The size must be settled before the memcpy below, which reads a full digest from the blob
      // whatever its length.
      if (blob.size() != 32) continue;  // the schema's CHECK keeps these out
      KeyRecord r;
      r.name = st.text(0);
      std::memcpy(r.digest.data(), blob.data(), r.digest.size());
      KeyLimits limits = read_limits(st, 2);
      r.models = std::move(limits.models);
      r.daily_tokens = limits.daily_tokens;
      r.rpm = limits.rpm;
      r.expires = limits.expires;
      r.revoked = !st.is_null(6);
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("reading the keys", e));
  }
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> KeyStore::tokens_on(sys_days day) {
  try {
    // Names without a row for the day are absent from the result, so a caller takes a missing name
    // as no tokens.
    auto st = impl_->db.prepare("SELECT name, tokens FROM key_use WHERE day = ?1");
    st.bind(1, format_day(day));
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (st.step()) out.emplace_back(st.text(0), static_cast<std::uint64_t>(st.int64(1)));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("reading the keys' use", e));
  }
}

std::expected<void, std::string> KeyStore::add_use(std::span<const UseDelta> deltas) {
  // An empty batch returns before a transaction is begun, so an idle flush does not touch the
  // file.
  if (deltas.empty()) return {};
  try {
    sql::Transaction tx(impl_->db);
    // The first count of a day inserts a row and later ones add to it: a row with 3 requests and
    // 100 tokens that meets a delta of 1 and 50 becomes 4 and 150. The addition happens inside
    // SQL, so counts already in the file are kept.
    auto st = impl_->db.prepare(
        "INSERT INTO key_use (name, day, requests, tokens) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (name, day) DO UPDATE SET requests = requests + excluded.requests,"
        "  tokens = tokens + excluded.tokens");
    for (const UseDelta& d : deltas) {
      st.bind(1, d.name)
          .bind(2, format_day(d.day))
          .bind(3, static_cast<std::int64_t>(d.requests))
          .bind(4, static_cast<std::int64_t>(d.tokens))
          .run();
    }
    // One commit covers the whole batch; an exception in the loop skips it.
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("recording the keys' use", e));
  }
}

std::expected<std::uint64_t, std::string> KeyStore::data_version() {
  try {
    auto& st = impl_->version;
    const bool row = st.step();
    const auto version = row ? static_cast<std::uint64_t>(st.int64(0)) : 0;
    // The value is read first because a reset discards the row. The reset comes before the error
    // return so that both paths leave the statement ready: without it the next step would run past
    // the single row and report no version.
    st.reset();
    if (!row) return std::unexpected(fmt::format("keys file {}: no data version", impl_->path));
    return version;
  } catch (const std::exception& e) {
    return std::unexpected(impl_->fail("reading the change counter", e));
  }
}

}  // namespace varnhold::auth
