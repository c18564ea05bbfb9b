#pragma once
// The ledger's tables and their forward migrations. A file records its version in the table
// `schema_version`; opening an older file brings it up to date step by step, each step in
// one transaction. A file written by a newer version is left alone.

#include <stdexcept>

#include "ledger/sqlite.hpp"

namespace varnhold::ledger {

inline constexpr int kSchemaVersion = 4;

// The file holds tables but is not a ledger, or was written by a newer version.
class UnusableFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adds the SQL functions the migrations and queries use (varnhold_day, varnhold_histogram).
void add_functions(sql::Connection& db);

// The version of the file: 0 for an empty file. Throws UnusableFile for a foreign file.
int schema_version(sql::Connection& db);

// Throws UnusableFile for a version this program cannot write (newer, or not valid).
void check_version(int version);

// Brings the file to kSchemaVersion and returns the version it had.
// Throws UnusableFile for a newer or foreign file, sql::Error when a step fails.
int migrate(sql::Connection& db);

}  // namespace varnhold::ledger
