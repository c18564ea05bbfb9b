/*
 * Wraps SQLite's C handles in owning C++ types whose failures become exceptions. A Connection
 * opens the file, Statements are prepared on its handle, and their calls pass result codes through
 * check(), which throws Error. A statement is bound, stepped and read column by column; reset()
 * readies it for the next round.
 */
#include "ledger/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

namespace varnhold::ledger::sql {

// ROW and DONE count as success because sqlite3_step reports progress with them. Without a handle,
// only the generic text for the code is available.
void check(sqlite3* db, int rc, std::string_view doing) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, fmt::format("{}: {}", doing, message));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db,
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr),
        "prepare");
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement held so far before taking the other's; the source is left null, which
// sqlite3_finalize accepts as a no-op.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "bind");
  return *this;
}
// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the caller's bytes must stay
// alive and unchanged until the parameter is rebound or cleared.
Statement& Statement::bind_unowned(int index, std::string_view value) {
  check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8),
        "bind");
  return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT), "bind");
  return *this;
}
Statement& Statement::bind(int index, std::nullopt_t) {
  check(db_, sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int code = rc;
  // Resetting before the throw ends the failed execution, so the statement can be stepped again.
  // Its bindings stay.
  sqlite3_reset(stmt_);
  check(db_, code, "step");
  return false;
}

// Discards any rows produced. If step() throws, the closing reset() is skipped and the bindings
// remain.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; after clearing, a parameter not bound again reads as
  // NULL.
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::int64(int column) const noexcept {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const noexcept {
  return sqlite3_column_double(stmt_, column);
}
bool Statement::is_null(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
// The view points into SQLite's memory and ends with the next step, reset or finalize. NULL and a
// zero-length blob both give an empty view.
std::string_view Statement::blob(int column) const noexcept {
  const void* p = sqlite3_column_blob(stmt_, column);
  return p == nullptr ? std::string_view()
                      : std::string_view(static_cast<const char*>(p),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Connection::Connection(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Copied before the close, since the text belongs to the handle. A failed open can still
    // return a handle, and the destructor does not run when the constructor throws, so it is
    // closed here.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(rc, text);
  }
}

}  // namespace varnhold::ledger::sql
