#include "ledger/schema.hpp"

#include <fmt/format.h>

#include <array>
#include <new>
#include <string>

#include "ledger/latency.hpp"
#include "ledger/row.hpp"

namespace varnhold::ledger {
namespace {

// Version 1: the requests alone.
constexpr const char* kToV1 = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  api TEXT NOT NULL,
  route TEXT NOT NULL,
  intent TEXT NOT NULL,
  confidence REAL,
  model_asked TEXT NOT NULL,
  model_used TEXT NOT NULL,
  upstream TEXT NOT NULL,
  status INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  request_id TEXT NOT NULL
);
CREATE INDEX requests_time ON requests (time_ms);
)sql";

// Version 2: cached tokens and time to first byte; totals per day kept next to the rows, so
// that the dashboard reads a few hundred rows whatever the number of requests. Filled from
// the rows already there.
constexpr const char* kToV2 = R"sql(
ALTER TABLE requests ADD COLUMN cached_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN ttfb_ms INTEGER;
CREATE TABLE day_usage (
  day INTEGER NOT NULL, route TEXT NOT NULL, model TEXT NOT NULL,
  requests INTEGER NOT NULL, input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL, cached_tokens INTEGER NOT NULL,
  PRIMARY KEY (day, route, model)
) WITHOUT ROWID;
CREATE TABLE day_latency (
  day INTEGER NOT NULL, route TEXT NOT NULL, histogram BLOB NOT NULL,
  PRIMARY KEY (day, route)
) WITHOUT ROWID;
CREATE TABLE day_errors (
  day INTEGER NOT NULL, status INTEGER NOT NULL, requests INTEGER NOT NULL,
  PRIMARY KEY (day, status)
) WITHOUT ROWID;
INSERT INTO day_usage
  SELECT varnhold_day(time_ms), route, CASE WHEN model_used = '' THEN model_asked ELSE model_used END,
         count(*), sum(input_tokens), sum(output_tokens), 0
  FROM requests GROUP BY 1, 2, 3;
INSERT INTO day_latency
  SELECT varnhold_day(time_ms), route, varnhold_histogram(duration_ms)
  FROM requests GROUP BY 1, 2;
INSERT INTO day_errors
  SELECT varnhold_day(time_ms), status, count(*)
  FROM requests WHERE status = 0 OR status >= 400 GROUP BY 1, 2;
)sql";

// Version 3: no index on the request time. Rows go in as requests finish, so the row id
// orders them (newest last) and nothing needs the index, whose upkeep was a fifth of the
// cost of writing a row.
constexpr const char* kToV3 = R"sql(
DROP INDEX IF EXISTS requests_time;
)sql";

// Version 4: why a request the classifier sent local went remote ("down", "busy", "failed"),
// and the name of the access key it came under; empty for every other row, older ones included.
constexpr const char* kToV4 = R"sql(
ALTER TABLE requests ADD COLUMN diverted_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN key_name TEXT NOT NULL DEFAULT '';
)sql";

// Step i brings version i to version i + 1.
constexpr std::array<const char*, kSchemaVersion> kSteps = {kToV1, kToV2, kToV3, kToV4};

void sql_day(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, day_of(sqlite3_value_int64(argv[0])));
}
// varnhold_histogram(duration_ms): the stored histogram of a group's durations.
Histogram*& histogram_of(sqlite3_context* ctx) {
  return *static_cast<Histogram**>(sqlite3_aggregate_context(ctx, sizeof(Histogram*)));
}
void sql_histogram_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Histogram*& h = histogram_of(ctx);
  try {
    if (h == nullptr) h = new Histogram;
    ++(*h)[latency_bucket(sqlite3_value_int64(argv[0]))];
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}
void sql_histogram_final(sqlite3_context* ctx) {
  Histogram*& h = histogram_of(ctx);
  const std::string bytes = h != nullptr ? encode(*h) : std::string();
  delete h;
  h = nullptr;
  sqlite3_result_blob64(ctx, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

}  // namespace

void add_functions(sql::Connection& db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sql::check(db.handle(),
             sqlite3_create_function_v2(db.handle(), "varnhold_day", 1, kFlags, nullptr, sql_day, nullptr,
                                        nullptr, nullptr),
             "add function");
  sql::check(db.handle(),
             sqlite3_create_function_v2(db.handle(), "varnhold_histogram", 1, kFlags, nullptr, nullptr,
                                        sql_histogram_step, sql_histogram_final, nullptr),
             "add function");
}

int schema_version(sql::Connection& db) {
  auto tables = db.prepare(
      "SELECT count(*), count(*) FILTER (WHERE name = 'schema_version') FROM sqlite_schema WHERE type = "
      "'table'");
  tables.step();
  if (tables.int64(0) == 0) return 0;
  if (tables.int64(1) == 0) throw UnusableFile("the file holds other tables and no usage ledger");
  auto version = db.prepare("SELECT max(version) FROM schema_version");
  version.step();
  return static_cast<int>(version.int64(0));
}

void check_version(int v) {
  if (v < 0) throw UnusableFile(fmt::format("its schema version {} is not valid", v));
  if (v > kSchemaVersion)
    throw UnusableFile(fmt::format(
        "it was written by a newer Varnhold (schema version {}, this one knows {})", v, kSchemaVersion));
}

int migrate(sql::Connection& db) {
  // Each step reads the version inside its own write transaction, so two processes opening
  // the same file at once cannot both run a step.
  int found = -1;
  for (;;) {
    sql::Transaction tx(db);
    const int v = schema_version(db);
    if (found < 0) found = v;
    check_version(v);
    if (v == kSchemaVersion) {
      tx.commit();
      return found;
    }
    db.exec(kSteps[static_cast<std::size_t>(v)]);
    db.prepare("UPDATE schema_version SET version = ?1").bind(1, std::int64_t{v + 1}).run();
    tx.commit();
  }
}

}  // namespace varnhold::ledger
