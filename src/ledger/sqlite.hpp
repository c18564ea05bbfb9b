#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements with bound
// parameters, and one exception type carrying SQLite's result code and message.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnhold::ledger::sql {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  // Text that stays in place until the statement's next run() or reset(): SQLite keeps the
  // pointer rather than a copy.
  Statement& bind_unowned(int index, std::string_view value);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::string_view bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // True while a row is available; false when done. Throws on errors.
  bool step();
  // Runs a statement that returns no rows, then resets it.
  void run();
  // Makes it ready for new parameters and a new run.
  void reset() noexcept;

  std::int64_t int64(int column) const noexcept;
  double real(int column) const noexcept;
  std::string text(int column) const;
  // Valid until the next step or reset.
  std::string_view blob(int column) const noexcept;
  bool is_null(int column) const noexcept;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Throws Error when the file cannot be opened with `flags` (SQLITE_OPEN_*).
  Connection(const std::string& path, int flags);
  Connection(Connection&&) = delete;
  ~Connection();

  sqlite3* handle() const noexcept { return db_; }
  // Runs statements without parameters (fixed SQL of this program only).
  void exec(const char* sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  std::int64_t changes() const noexcept { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db, const char* begin = "BEGIN IMMEDIATE") : db_(db) { db_.exec(begin); }
  Transaction(const Transaction&) = delete;
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
  }
  ~Transaction() {
    if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  Connection& db_;
  bool open_ = true;
};

// Throws Error for a result code that is not SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
void check(sqlite3* db, int rc, std::string_view doing);

}  // namespace varnhold::ledger::sql
