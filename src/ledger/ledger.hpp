#pragma once
// The usage ledger: one row per request in a SQLite file (WAL mode), written by a background
// thread so that no request ever waits on the disk, and read back for the dashboard.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ledger/row.hpp"
#include "ledger/summary.hpp"

namespace varnhold::ledger {

struct Options {
  bool enabled = false;
  std::string path;         // empty: default_path()
  int retention_days = 90;  // rows older than this are deleted; 0 or less keeps them all
};

// $XDG_DATA_HOME/varnhold/usage.sqlite3, else ~/.local/share/varnhold/usage.sqlite3;
// empty when neither the variable nor a home folder is known.
std::string default_path();

// Limits that the defaults suit; tests and benchmarks change them.
struct Tuning {
  std::size_t queue_capacity = 32768;  // rows waiting for the writer; more are dropped (and counted)
  int busy_timeout_ms = 1000;          // how long a write waits for another process's lock
};

class Ledger {
 public:
  // The writer commits when this many rows wait, or 500 ms after the first of them came.
  static constexpr std::size_t kBatchRows = 256;

  // Nullptr when options.enabled is false. Never fails otherwise: a file that cannot be opened
  // or migrated costs one WARN line, and the ledger then counts every row as dropped.
  // Creates missing parent folders (mode 0700) and a new file with mode 0600.
  static std::unique_ptr<Ledger> open(Options options, Tuning tuning = {});

  // Writes what is still queued, then closes the file.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Queues a row for the writer; never waits for the disk. Any thread.
  void record(Row row);
  // Waits until every row recorded before the call is written or dropped, and the retention
  // pass of start-up is done. For tests, benchmarks and shutdown paths.
  void flush();

  // Rows lost: queue full, failed writes, or a file that could not be opened.
  std::uint64_t dropped_rows() const noexcept;
  // False when the file could not be opened; queries then throw.
  bool usable() const noexcept;
  const std::string& path() const noexcept;

  // Queries on a read-only connection of their own, on the caller's thread; they throw
  // std::runtime_error when the file cannot be read.
  // Requests and tokens per day, route and model, latency percentiles per route and errors
  // per status, over the `days` UTC days up to the day of `now` (days clamped to 1 or more).
  Summary summary(int days, std::int64_t now = now_ms()) const;
  // The `limit` rows written last, newest first: rows are written as requests finish, the
  // order the in-memory ring keeps too.
  std::vector<Row> recent(int limit) const;

  struct State;

 private:
  explicit Ledger(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace varnhold::ledger
