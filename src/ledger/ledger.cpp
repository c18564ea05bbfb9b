/*
 * Records requests in a SQLite file without making the caller wait for the disk, and reads totals
 * and recent rows back. record() puts a row in a bounded queue; one writer thread takes the queue
 * in batches, and write() stores the rows and their daily totals in a single transaction, with
 * steps of old-row deletion in between. summary() and recent() use a second, read-only connection
 * under a lock of their own. When opening fails no writer thread starts: rows are then counted as
 * dropped and reads throw. The destructor has the writer empty the queue before it joins.
 */
#include "ledger/ledger.hpp"

#include "base/user_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ledger/schema.hpp"
#include "ledger/sqlite.hpp"
#include "log/log.hpp"

namespace varnhold::ledger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kBatchDelay = milliseconds(500);
constexpr auto kRetentionEvery = std::chrono::hours(24);
constexpr auto kRetentionRetry = std::chrono::hours(1);
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kRetentionChunk = 10'000;  // rows deleted per transaction

// The order is a contract: read_row reads by position, bind_row binds by position, and
// kColumnCount must equal the number of names.
constexpr std::string_view kColumns =
    "time_ms, api, route, intent, confidence, model_asked, model_used, upstream, status, "
    "input_tokens, output_tokens, cached_tokens, duration_ms, ttfb_ms, request_id, diverted_reason, key_name";

// The row of a statement that selected kColumns; nullopt for a route or API this version
// does not know.
std::optional<Row> read_row(const sql::Statement& s) {
  const auto api = parse_api(s.text(1));
  const auto route = parse_route(s.text(2));
  if (!api || !route) return std::nullopt;
  Row r;
  r.time_ms = s.int64(0);
  r.api = *api;
  r.route = *route;
  r.intent = s.text(3);
  if (!s.is_null(4)) r.confidence = s.real(4);
  r.model_asked = s.text(5);
  r.model_used = s.text(6);
  r.upstream = s.text(7);
  r.status = static_cast<int>(s.int64(8));
  r.input_tokens = s.int64(9);
  r.output_tokens = s.int64(10);
  r.cached_tokens = s.int64(11);
  r.duration_ms = s.int64(12);
  if (!s.is_null(13)) r.ttfb_ms = s.int64(13);
  r.request_id = s.text(14);
  r.diverted_reason = s.text(15);
  r.key_name = s.text(16);
  return r;
}

bool is_busy(const sql::Error& e) noexcept {
  // Extended SQLite codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517,
  // becomes 5, SQLITE_BUSY.
  const int primary = e.code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void configure(sql::Connection& db, const Tuning& tuning) {
  sqlite3_busy_timeout(db.handle(), tuning.busy_timeout_ms);
  add_functions(db);
}

constexpr int kColumnCount = 17;
// Rows one INSERT statement writes at once: a statement's fixed cost (its start, end, reset
// and bindings cleared) is then paid once per this many rows.
constexpr std::size_t kRowsPerInsert = 64;

// "INSERT INTO requests (kColumns) VALUES (?, ...), ..." for `rows` rows.
std::string insert_sql(std::size_t rows) {
  // Two rows give "... VALUES (?, ...), (?, ...)" with 34 placeholders numbered from 1 in order;
  // kRowsPerInsert rows need 1088, which SQLite's parameter limit must allow.
  std::string values = "(?";
  for (int i = 1; i < kColumnCount; ++i) values += ", ?";
  values += ')';
  std::string sql = fmt::format("INSERT INTO requests ({}) VALUES {}", kColumns, values);
  for (std::size_t i = 1; i < rows; ++i) (sql += ", ") += values;
  return sql;
}

// Binds `r` to the parameters from `first` on, in kColumns' order. The texts stay bound to the
// row's own strings, which must outlive the statement's run.
void bind_row(sql::Statement& s, int first, const Row& r) {
  s.bind(first, r.time_ms)
      .bind_unowned(first + 1, name(r.api))
      .bind_unowned(first + 2, name(r.route))
      .bind_unowned(first + 3, r.intent)
      .bind(first + 4, r.confidence)
      .bind_unowned(first + 5, r.model_asked)
      .bind_unowned(first + 6, r.model_used)
      .bind_unowned(first + 7, r.upstream)
      .bind(first + 8, std::int64_t{r.status})
      .bind(first + 9, r.input_tokens)
      .bind(first + 10, r.output_tokens)
      .bind(first + 11, r.cached_tokens)
      .bind(first + 12, r.duration_ms)
      .bind(first + 13, r.ttfb_ms)
      .bind_unowned(first + 14, r.request_id)
      .bind_unowned(first + 15, r.diverted_reason)
      .bind_unowned(first + 16, r.key_name);
}

// The statements of the writer thread, prepared once.
struct WriterStatements {
  // Preparing needs the tables to exist, so this runs after migrate(). The usage and error
  // statements add to a row that is already there, while the latency statement replaces its blob,
  // because write() has merged the old counts beforehand. The row deletion picks ids in a subquery
  // since a LIMIT on DELETE itself needs a special SQLite build.
  explicit WriterStatements(sql::Connection& db)
      : insert(db.prepare(insert_sql(1))),
        insert_many(db.prepare(insert_sql(kRowsPerInsert))),
        usage(db.prepare(
            "INSERT INTO day_usage (day, route, model, requests, input_tokens, output_tokens, cached_tokens) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (day, route, model) DO UPDATE SET "
            "requests = requests + excluded.requests, input_tokens = input_tokens + excluded.input_tokens, "
            "output_tokens = output_tokens + excluded.output_tokens, "
            "cached_tokens = cached_tokens + excluded.cached_tokens")),
        stored_latency(db.prepare("SELECT histogram FROM day_latency WHERE day = ?1 AND route = ?2")),
        latency(db.prepare("INSERT INTO day_latency (day, route, histogram) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT (day, route) DO UPDATE SET histogram = excluded.histogram")),
        errors(db.prepare("INSERT INTO day_errors (day, status, requests) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT (day, status) DO UPDATE SET requests = requests + excluded.requests")),
        delete_rows(db.prepare("DELETE FROM requests WHERE id IN "
                               "(SELECT id FROM requests WHERE time_ms < ?1 ORDER BY id LIMIT ?2)")),
        delete_usage(db.prepare("DELETE FROM day_usage WHERE day < ?1")),
        delete_latency(db.prepare("DELETE FROM day_latency WHERE day < ?1")),
        delete_errors(db.prepare("DELETE FROM day_errors WHERE day < ?1")) {}

  sql::Statement insert, insert_many, usage, stored_latency, latency, errors;
  sql::Statement delete_rows, delete_usage, delete_latency, delete_errors;
};

}  // namespace

std::string default_path() {
  const auto base = base::user_data_home();
  return base ? (*base / "varnhold" / "usage.sqlite3").string() : std::string();
}

// Shared between the callers and the writer thread. `m` guards the queue, its counters and the
// flags up to `stop`; `read_m` guards the reading connection; the two atomics need neither.
struct Ledger::State {
  Options options;
  Tuning tuning;
  std::string path;
  std::unique_ptr<sql::Connection> writer_db;  // owned by the writer thread once it runs
  std::atomic<std::uint64_t> dropped{0};
  // Set by the first loss of a run of losses, cleared by the next successful commit, so a
  // failure costs one WARN line and a new failure after a recovery another one.
  std::atomic<bool> failing{false};

  std::mutex m;
  std::condition_variable wake;     // rows, flush requests and stop, for the writer
  std::condition_variable handled;  // progress, for flush()
  std::vector<Row> queue;
  Clock::time_point first_queued;  // when the oldest queued row came
  // Both counters only grow, which lets flush() wait for a position: everything queued before it
  // is handled once `done` reaches the `recorded` it saw.
  std::uint64_t recorded = 0;      // rows queued so far
  std::uint64_t done = 0;          // rows written or dropped by the writer so far
  bool start_retention_done = false;
  int flush_waiters = 0;
  bool stop = false;
  std::thread writer;

  mutable std::mutex read_m;
  mutable std::unique_ptr<sql::Connection> reader_db;

  void lose(std::uint64_t rows, std::string_view why) {
    dropped.fetch_add(rows, std::memory_order_relaxed);
    if (!failing.exchange(true))
      log::warn(log::kServer, "Usage ledger: rows are being dropped ({}); {} dropped so far", why,
                dropped.load(std::memory_order_relaxed));
  }

  void run();
  void write(WriterStatements& st, const std::vector<Row>& rows);
  // One step of the retention pass: deletes a chunk of old rows, or when none are left the old
  // totals. Returns true when the pass is complete.
  bool retention_step(WriterStatements& st);
};

// Either the rows and all their totals are committed, or an exception leaves before the commit and
// run() counts the whole batch as dropped.
void Ledger::State::write(WriterStatements& st, const std::vector<Row>& rows) {
  Aggregate totals;
  sql::Transaction tx(*writer_db);
  std::size_t i = 0;
  // 150 rows take two runs of 64 and leave 22 for the single-row statement.
  for (; rows.size() - i >= kRowsPerInsert; i += kRowsPerInsert) {
    // Parameters count from 1, so row k starts at 17k + 1: 1, 18, 35.
    for (std::size_t k = 0; k < kRowsPerInsert; ++k)
      bind_row(st.insert_many, static_cast<int>(k) * kColumnCount + 1, rows[i + k]);
    st.insert_many.run();
  }
  for (; i < rows.size(); ++i) {
    bind_row(st.insert, 1, rows[i]);
    st.insert.run();
  }
  for (const Row& r : rows) totals.add(r);
  for (const auto& [key, t] : totals.usage()) {
    const auto& [day, route, model] = key;
    st.usage.bind(1, day).bind(2, name(route)).bind(3, model);
    st.usage.bind(4, t.requests).bind(5, t.input).bind(6, t.output).bind(7, t.cached).run();
  }
  for (const auto& [key, histogram] : totals.latency()) {
    const auto& [day, route] = key;
    // Read, add, write back: the writer is the only one changing these rows while it holds the
    // write transaction. A damaged value is replaced by the new counts.
    Histogram sum = histogram;
    st.stored_latency.bind(1, day).bind(2, name(route));
    if (st.stored_latency.step()) add_encoded(st.stored_latency.blob(0), sum);
    // A stepped statement must be reset before SQLite accepts new bindings, which the next key
    // needs.
    st.stored_latency.reset();
    st.latency.bind(1, day).bind(2, name(route)).bind_blob(3, encode(sum)).run();
  }
  for (const auto& [key, n] : totals.errors())
    st.errors.bind(1, key.first).bind(2, std::int64_t{key.second}).bind(3, n).run();
  tx.commit();
}

// Splits a long deletion into short transactions so that queued rows can be written between them:
// 25,000 old rows take three calls, and the third also clears the old totals.
bool Ledger::State::retention_step(WriterStatements& st) {
  const std::int64_t cutoff = now_ms() - std::int64_t{options.retention_days} * kDayMs;
  sql::Transaction tx(*writer_db);
  st.delete_rows.bind(1, cutoff).bind(2, kRetentionChunk).run();
  const bool rows_left = writer_db->changes() >= kRetentionChunk;
  if (!rows_left) {
    // The totals of the cutoff's own day stay, since part of that day can still be within the
    // retention time.
    const std::int64_t day = day_of(cutoff);
    st.delete_usage.bind(1, day).run();
    st.delete_latency.bind(1, day).run();
    st.delete_errors.bind(1, day).run();
  }
  tx.commit();
  return !rows_left;
}

// Loop of the writer thread: wait under the lock, take the whole queue, work without the lock,
// then report progress under it. While a retention pass runs the loop does not wait, so batches
// and deletion chunks alternate.
void Ledger::State::run() {
  std::optional<WriterStatements> st;
  try {
    // When this fails `st` stays empty, and later batches are dropped with a reason instead of
    // ending the thread.
    st.emplace(*writer_db);
  } catch (const std::exception& e) {
    lose(0, e.what());
  }
  const bool retention = options.retention_days > 0;
  bool retention_running = retention;
  auto next_retention = Clock::now();
  std::vector<Row> batch;

  std::unique_lock lk(m);
  // Conditions that cut short the batch delay. A flush counts just while rows are queued, as there
  // is nothing to hurry for otherwise.
  auto urgent = [&] { return stop || queue.size() >= kBatchRows || (flush_waiters > 0 && !queue.empty()); };
  auto woken = [&] { return stop || !queue.empty(); };
  for (;;) {
    if (retention && !retention_running && Clock::now() >= next_retention) retention_running = true;
    if (!retention_running && !urgent()) {
      if (!queue.empty()) {
        wake.wait_until(lk, first_queued + kBatchDelay, urgent);
      } else {
        if (retention)
          wake.wait_until(lk, next_retention, woken);
        else
          wake.wait(lk, woken);
        continue;  // a first row (start its delay), the retention time, or stop
      }
    }

    // `batch` was cleared at the end of the last round, so the swap empties the queue and the two
    // vectors reuse each other's storage.
    batch.swap(queue);
    lk.unlock();
    if (!batch.empty()) {
      try {
        if (!st) throw std::runtime_error("the file is not ready");
        write(*st, batch);
        failing.store(false);
      } catch (const std::exception& e) {
        lose(batch.size(), e.what());
      }
    }
    if (retention_running) {
      try {
        if (st && retention_step(*st)) {
          retention_running = false;
          next_retention = Clock::now() + kRetentionEvery;
        }
      } catch (const sql::Error& e) {
        // Nothing is lost; the next pass tries again.
        log::warn(log::kServer, "Usage ledger: deleting old rows failed: {}", e.what());
        retention_running = false;
        // A lock held by another connection is likely to pass, so the pass is tried again in an
        // hour; other errors wait a full day.
        next_retention = Clock::now() + (is_busy(e) ? kRetentionRetry : kRetentionEvery);
      }
      if (!st) retention_running = false;
    }
    const auto n = batch.size();
    batch.clear();
    lk.lock();
    // Dropped batches count too; otherwise flush() would wait forever after a failed write.
    done += n;
    // Set when the first pass has ended, finished or failed, as flush() also waits for it.
    if (!retention_running) start_retention_done = true;
    handled.notify_all();
    // Rows that arrived during the write get another round before the thread ends; an unfinished
    // retention pass is left for the next start.
    if (stop && queue.empty()) break;
  }
}

Ledger::Ledger(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Null means the ledger is switched off. A file that cannot be opened still gives an object, one
// without a writer thread, so a broken ledger does not keep the program from running.
std::unique_ptr<Ledger> Ledger::open(Options options, Tuning tuning) {
  if (!options.enabled) return nullptr;
  auto state = std::make_unique<State>();
  // Must come before the options are moved into the state.
  state->path = options.path.empty() ? default_path() : options.path;
  state->options = std::move(options);
  state->tuning = tuning;
  state->start_retention_done = state->options.retention_days <= 0;
  try {
    if (state->path.empty()) throw std::runtime_error("no path is set and no home folder is known");
    base::make_private_folders(fs::path(state->path).parent_path());
    base::create_private_file(state->path);
    // NOMUTEX leaves serialising to the caller: the writer thread alone uses this connection once
    // it runs, and read_m covers the reader.
    auto db = std::make_unique<sql::Connection>(state->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    configure(*db, state->tuning);
    check_version(schema_version(*db));  // before anything is written into a file that is not ours
    // WAL lets the reader work while a write transaction is open; a read transaction keeps seeing
    // the commits made before its first read.
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    const int found = migrate(*db);
    auto reader = std::make_unique<sql::Connection>(state->path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    configure(*reader, state->tuning);
    // Handed over after both connections work, so a set reader_db, which usable() tests, means the
    // file opened fully.
    state->writer_db = std::move(db);
    state->reader_db = std::move(reader);
    log::debug(log::kServer, "Usage ledger at {} (schema version {}{})", state->path, kSchemaVersion,
               found == kSchemaVersion ? "" : fmt::format(", was {}", found));
  } catch (const std::exception& e) {
    log::warn(log::kServer, "Usage ledger disabled: cannot open {}: {}; requests are not recorded",
              state->path.empty() ? "(no path)" : state->path, e.what());
    state->writer_db.reset();
    state->failing.store(true);  // the line above was the warning
    return std::unique_ptr<Ledger>(new Ledger(std::move(state)));
  }
  // The raw pointer stays valid: moving the unique_ptr does not move the State, and the destructor
  // joins the thread before releasing it.
  State* s = state.get();
  s->writer = std::thread([s] { s->run(); });
  return std::unique_ptr<Ledger>(new Ledger(std::move(state)));
}

Ledger::~Ledger() {
  if (state_->writer.joinable()) {
    {
      // The flag is set under the lock so the writer cannot test it and then miss the wake-up.
      std::lock_guard lk(state_->m);
      state_->stop = true;
    }
    state_->wake.notify_one();
    state_->writer.join();
  }
}

void Ledger::record(Row row) {
  State& s = *state_;
  if (!s.writer.joinable()) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool full = false;
  bool notify = false;
  {
    std::lock_guard lk(s.m);
    if (s.queue.size() >= s.tuning.queue_capacity) {
      full = true;
    } else {
      if (s.queue.empty()) s.first_queued = Clock::now();
      s.queue.push_back(std::move(row));
      ++s.recorded;
      // The first row starts the writer's delay and the one that fills a batch ends it; rows in
      // between would wake it for nothing.
      notify = s.queue.size() == 1 || s.queue.size() == kBatchRows;
    }
  }
  if (full) s.lose(1, "the queue is full");
  if (notify) s.wake.notify_one();
}

void Ledger::flush() {
  State& s = *state_;
  if (!s.writer.joinable()) return;
  std::unique_lock lk(s.m);
  // Rows recorded after this point do not prolong the wait.
  const std::uint64_t target = s.recorded;
  ++s.flush_waiters;
  // The raised waiter count makes a queued batch urgent, so the writer has to look again.
  s.wake.notify_one();
  s.handled.wait(lk, [&] { return s.done >= target && s.start_retention_done; });
  --s.flush_waiters;
}

std::uint64_t Ledger::dropped_rows() const noexcept {
  return state_->dropped.load(std::memory_order_relaxed);
}
bool Ledger::usable() const noexcept {
  return state_->reader_db != nullptr;
}
const std::string& Ledger::path() const noexcept {
  return state_->path;
}

Summary Ledger::summary(int days, std::int64_t now) const {
  const auto [first, last] = window(days, now);
  Summary s;
  s.first_day = first;
  s.last_day = last;
  std::lock_guard lk(state_->read_m);
  if (!state_->reader_db) throw std::runtime_error("the usage ledger could not be opened");
  sql::Connection& db = *state_->reader_db;
  // One read transaction, so the three parts agree with each other.
  sql::Transaction tx(db, "BEGIN");
  auto usage = db.prepare(
      "SELECT day, route, model, requests, input_tokens, output_tokens, cached_tokens FROM day_usage "
      "WHERE day BETWEEN ?1 AND ?2");
  usage.bind(1, first).bind(2, last);
  while (usage.step())
    if (const auto route = parse_route(usage.text(1)))
      s.usage.push_back({usage.int64(0), *route, usage.text(2), usage.int64(3), usage.int64(4),
                         usage.int64(5), usage.int64(6)});
  std::ranges::sort(s.usage, {}, [](const DayUsage& u) { return std::tie(u.day, u.route, u.model); });

  // One stored histogram per day and route; a damaged one counts as empty.
  auto latency = db.prepare("SELECT route, histogram FROM day_latency WHERE day BETWEEN ?1 AND ?2");
  latency.bind(1, first).bind(2, last);
  // The days of a route are merged into one histogram, since percentiles of single days cannot be
  // combined afterwards.
  std::map<Route, Histogram> by_route;
  while (latency.step())
    if (const auto route = parse_route(latency.text(0))) add_encoded(latency.blob(1), by_route[*route]);
  s.latency = latency_of(by_route);

  auto errors = db.prepare(
      "SELECT status, sum(requests) FROM day_errors WHERE day BETWEEN ?1 AND ?2 GROUP BY status ORDER BY "
      "status");
  errors.bind(1, first).bind(2, last);
  while (errors.step()) s.errors.push_back({static_cast<int>(errors.int64(0)), errors.int64(1)});
  tx.commit();
  return s;
}

std::vector<Row> Ledger::recent(int limit) const {
  std::vector<Row> rows;
  std::lock_guard lk(state_->read_m);
  if (!state_->reader_db) throw std::runtime_error("the usage ledger could not be opened");
  auto q = state_->reader_db->prepare(
      fmt::format("SELECT {} FROM requests ORDER BY id DESC LIMIT ?1", kColumns));
  // SQLite treats a negative LIMIT as no limit, so a negative request is turned into 0 rows.
  q.bind(1, std::int64_t{std::max(limit, 0)});
  // Rows that read_row rejects are skipped after the LIMIT, so fewer than `limit` can come back.
  while (q.step())
    if (auto row = read_row(q)) rows.push_back(std::move(*row));
  return rows;
}

}  // namespace varnhold::ledger
