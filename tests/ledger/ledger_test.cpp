// The usage ledger against real SQLite files in a temporary folder.
#include "ledger/ledger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ledger/memory.hpp"
#include "ledger/support.hpp"

namespace varnhold::ledger {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Retention 0 keeps rows of any age. The result is non-null even when the file cannot be used, so
// tests ask usable() to tell the difference.
std::unique_ptr<Ledger> open_at(const std::string& path, int retention_days = 0, Tuning tuning = {}) {
  return Ledger::open({.enabled = true, .path = path, .retention_days = retention_days}, tuning);
}

// Another process's connection to the same file.
class OtherConnection {
 public:
  // SQLite creates a missing file here, which lets tests build foreign or old databases before the
  // ledger opens them. The check is an EXPECT because an ASSERT returns from its function, which a
  // constructor does not allow.
  explicit OtherConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  // One call may hold several statements separated by semicolons; the schema fixture relies on
  // that.
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // The first column of the first row, as text.
  std::string value(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    // This text also comes back when the SQL does not compile: the statement is then null,
    // stepping it yields no row, and finalizing null does nothing.
    std::string v = "(no row)";
    // The text belongs to the statement, so it is copied before finalize frees it.
    if (sqlite3_step(s) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers that need content must check
  // for it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Usage is split by day, route and model; this adds all of it up so a test can compare against the
// number of rows recorded.
std::int64_t total_requests(const Summary& s) {
  std::int64_t n = 0;
  for (const auto& u : s.usage) n += u.requests;
  return n;
}

TEST(Ledger, IsNotOpenedWhenDisabled) {
  TempDir dir;
  // Disabled means no ledger object at all, unlike a file that fails to open, which gives an
  // unusable ledger.
  EXPECT_EQ(Ledger::open({.enabled = false, .path = dir.file("u.sqlite3")}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("u.sqlite3")));
}

TEST(Ledger, RowsComeBackWhole_NewestFirst) {
  TempDir dir;
  const std::int64_t now = now_ms();
  Row a = make_row(now - 3000, Route::local, "qwen-local", 200, 80, "a");
  // Quotes and non-ASCII letters would be damaged if the text were pasted into the SQL or
  // re-encoded on the way.
  Row b = make_row(now - 2000, Route::remote, "gpt-4o \"quoted\" ünïcode", 502, 1500, "b");
  b.api = Api::messages;
  // Empty optionals must come back empty, not as zero.
  b.confidence.reset();
  b.ttfb_ms.reset();
  // With status 0 make_row leaves model_used empty, so this row also covers an empty text column.
  Row c = make_row(now - 1000, Route::bypass, "gpt-4o-mini", 0, 30'000, "c");
  c.api = Api::responses;
  {
    auto ledger = open_at(dir.file("u.sqlite3"));
    ASSERT_TRUE(ledger->usable());
    for (const Row& r : {a, b, c}) ledger->record(r);
    // Recording only queues the row. The flush waits for the writer, so the reads below see all
    // three.
    ledger->flush();
    EXPECT_EQ(ledger->recent(10), (std::vector<Row>{c, b, a}));
    EXPECT_EQ(ledger->recent(2), (std::vector<Row>{c, b}));
    EXPECT_EQ(ledger->dropped_rows(), 0u);
  }
  // Reopened, the same rows are there.
  EXPECT_EQ(open_at(dir.file("u.sqlite3"))->recent(10), (std::vector<Row>{c, b, a}));
}

// A batch is written by statements of many rows and one of a single row: a batch that is
// neither one nor a multiple of the many comes back whole and in order.
TEST(Ledger, ALargeBatchComesBackWhole) {
  TempDir dir;
  // Each row gets its own millisecond, so newest first is a definite order; the start lies far
  // enough back that none is in the future.
  const std::int64_t start = now_ms() - 100'000;
  std::vector<Row> rows;
  for (int i = 0; i < 37; ++i) {
    const auto n = std::to_string(i);
    // The different cycles mix routes, missing answers and empty optionals, so a value bound to
    // the wrong column or the wrong row of a many-row statement shows up in the comparison.
    Row r = make_row(start + i, static_cast<Route>(i % 3), "model-" + n, i % 7 == 0 ? 0 : 200 + i, 10 + i,
                     "id-" + n);
    r.intent = "INTENT-" + n;
    r.input_tokens = i;
    r.cached_tokens = 2 * i;
    if (i % 4 == 0) r.ttfb_ms.reset();
    if (i % 5 == 0) r.confidence.reset();
    rows.push_back(std::move(r));
  }
  auto ledger = open_at(dir.file("u.sqlite3"));
  for (const Row& r : rows) ledger->record(r);
  ledger->flush();
  auto back = ledger->recent(100);
  // The ledger returns newest first, so the list is turned round to match the order of recording.
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, rows);
}

TEST(Ledger, SummaryAddsUpAcrossBatchesAndMatchesTheInMemoryTotals) {
  TempDir dir;
  const std::int64_t now = now_ms();
  // Every row of today shares this time, so the day totals and not the row times decide the
  // result.
  const std::int64_t today = day_of(now) * kDayMs + 1000;  // early today, so now is later
  std::vector<Row> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back(make_row(today, Route::local, "qwen-local", 200, i));
  rows.push_back(make_row(today, Route::remote, "gpt-4o", 429, 900));
  rows.push_back(make_row(today, Route::remote, "gpt-4o", 200, 2000));
  rows.push_back(make_row(today - kDayMs, Route::remote, "gpt-4o", 0, 5000));  // no answer
  rows.push_back(make_row(today - 3 * kDayMs, Route::bypass, "gpt-4o-mini", 503, 700));
  rows.push_back(make_row(today - 40 * kDayMs, Route::local, "qwen-local", 500, 10));  // outside 30 days

  auto ledger = open_at(dir.file("u.sqlite3"));
  LiveTotals live;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ledger->record(rows[i]);
    live.add(rows[i]);
    // The flush comes after 11 of the 20 local rows, so the second batch has to add to a stored
    // day total instead of replacing it.
    if (i == 10) ledger->flush();  // two batches touch the same day totals
  }
  ledger->flush();
  const Summary s = ledger->summary(30, now);
  // The stored summary and the in-memory one must be equal in content and in order, since both
  // describe the same traffic.
  EXPECT_EQ(s, live.summary(30, now));

  EXPECT_EQ(s.last_day, day_of(now));
  // The window counts its last day, so 30 days reach back 29 from today.
  EXPECT_EQ(s.first_day, day_of(now) - 29);
  // Twenty-five rows fold into four entries, ordered by day and then route. The row from 40 days
  // ago is not among them.
  ASSERT_EQ(s.usage.size(), 4u);
  EXPECT_EQ(s.usage[0], (DayUsage{day_of(today) - 3, Route::bypass, "gpt-4o-mini", 1, 100, 20, 5}));
  // A request without an answer counts under the model asked for.
  EXPECT_EQ(s.usage[1], (DayUsage{day_of(today) - 1, Route::remote, "gpt-4o", 1, 100, 20, 5}));
  // make_row gives each request 100 input, 20 output and 5 cached tokens, so twenty requests make
  // 2000, 400 and 100.
  EXPECT_EQ(s.usage[2], (DayUsage{day_of(today), Route::local, "qwen-local", 20, 2000, 400, 100}));
  EXPECT_EQ(s.usage[3], (DayUsage{day_of(today), Route::remote, "gpt-4o", 2, 200, 40, 10}));
  ASSERT_EQ(s.latency.size(), 3u);
  // The local durations are 1 to 20 ms, so the nearest ranks 10 and 19 give exactly those values.
  EXPECT_EQ(s.latency[0], (RouteLatency{Route::local, 20, 10, 19}));
  EXPECT_EQ(s.latency[1].route, Route::remote);
  EXPECT_EQ(s.latency[1].requests, 3);
  // The remote durations are 900, 2000 and 5000 ms. The median is the second; above 32 ms buckets
  // are approximate, hence the margin of 62.5 ms.
  EXPECT_NEAR(static_cast<double>(s.latency[1].p50_ms), 2000, 2000 / 32.0);
  // A request without an answer is counted as an error under status 0. The 500 is missing because
  // its row lies outside the window.
  EXPECT_EQ(s.errors, (std::vector<ErrorCount>{{0, 1}, {429, 1}, {503, 1}}));

  // The window of one day holds today alone.
  EXPECT_EQ(total_requests(ledger->summary(1, now)), 22);
  // The year-long window takes in the 40-day-old row as well, so all 25 count.
  EXPECT_EQ(total_requests(ledger->summary(365, now)), 25);
}

TEST(Ledger, ShutdownWritesWhatIsQueued) {
  TempDir dir;
  const std::int64_t now = now_ms();
  {
    // There is no flush here on purpose: leaving the scope destroys the ledger, and that alone
    // must write all 1000 rows.
    auto ledger = open_at(dir.file("u.sqlite3"));
    for (int i = 0; i < 1000; ++i)
      ledger->record(make_row(now, Route::local, "m", 200, 5, std::to_string(i)));
  }
  auto reopened = open_at(dir.file("u.sqlite3"));
  EXPECT_EQ(reopened->recent(5000).size(), 1000u);
  EXPECT_EQ(total_requests(reopened->summary(1, now)), 1000);
}

TEST(Ledger, CommittedRowsSurviveKill9) {
  TempDir dir;
  const std::string path = dir.file("u.sqlite3");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own ledger after the fork, because neither threads nor SQLite
    // connections may be carried across one.
    auto ledger = open_at(path);
    for (int i = 0; i < 50; ++i)
      ledger->record(make_row(now_ms(), Route::remote, "m", 200, 5, std::to_string(i)));
    // The byte is sent only after the flush returns, so when the parent reads it the rows are
    // already committed.
    ledger->flush();
    (void)!::write(ready[1], "x", 1);
    // The child must not return into the test runner or destroy its ledger; a clean shutdown would
    // prove nothing about a kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child dies early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // This confirms that the signal ended the child, not an exit of its own.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto ledger = open_at(path);
  ASSERT_TRUE(ledger->usable());
  EXPECT_EQ(ledger->recent(100).size(), 50u);
  EXPECT_EQ(total_requests(ledger->summary(1)), 50);
}

TEST(Ledger, UnopenableFileWarnsOnceAndCountsEveryRowAsDropped) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> setup;  // returns the path to open
    bool file_kept;                                    // its bytes must not change
  };
  const std::vector<Case> cases = {
      {"parent is a file",
       [](const TempDir& d) {
         // The temporary stream closes at the end of the statement, so the file is complete before
         // the path is used.
         std::ofstream(d.file("plain")) << "x";
         return d.file("plain") + "/usage.sqlite3";
       },
       false},
      {"path is a folder", [](const TempDir& d) { return d.path().string(); }, false},
      {"not a database",
       [](const TempDir& d) {
         std::ofstream(d.file("junk")) << std::string(4096, 'j');
         return d.file("junk");
       },
       true},
      {"another program's database",
       [](const TempDir& d) {
         // This is a valid SQLite file with a foreign table, so it must be refused for its
         // contents and not for its format.
         OtherConnection(d.file("other"))
             .exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('hi')");
         return d.file("other");
       },
       true},
      {"written by a newer version",
       [](const TempDir& d) {
         // Opening and closing a real ledger creates a genuine schema; only the version number is
         // then raised beyond what the ledger accepts.
         open_at(d.file("newer")).reset();
         OtherConnection(d.file("newer")).exec("UPDATE schema_version SET version = 99");
         return d.file("newer");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.setup(dir);
    const std::string before = c.file_kept ? read_file(path) : "";
    // The capture starts after the setup, so log lines from preparing the file are not counted.
    LogCapture log;
    auto ledger = open_at(path);
    ASSERT_NE(ledger, nullptr);
    EXPECT_FALSE(ledger->usable());
    for (int i = 0; i < 3; ++i) ledger->record(make_row(now_ms(), Route::local, "m"));
    // The flush has to return even though nothing can be written, or callers would hang on a
    // broken file.
    ledger->flush();
    EXPECT_EQ(ledger->dropped_rows(), 3u);
    // Reading throws instead of returning an empty result, so a broken ledger cannot be mistaken
    // for one without traffic.
    EXPECT_THROW(ledger->summary(30), std::runtime_error);
    EXPECT_THROW(ledger->recent(10), std::runtime_error);
    // The ledger is destroyed before the warnings are counted, so a second warning at shutdown
    // would be caught too.
    ledger.reset();
    const auto warnings = log.at_least(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find(path), std::string::npos) << warnings[0].message;
    if (c.file_kept) {
      // A refused file must keep its exact bytes, since it may hold somebody else's data.
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST(Ledger, FailedWritesAreCountedWithOneWarningPerRunOfFailures) {
  TempDir dir;
  const std::string path = dir.file("u.sqlite3");
  // The short timeout makes each blocked write give up after about 100 ms instead of slowing the
  // test.
  auto ledger = open_at(path, 0, {.busy_timeout_ms = 100});
  ledger->flush();
  OtherConnection other(path);
  LogCapture log;

  // BEGIN IMMEDIATE takes the write lock at once, without needing a write of its own.
  other.exec("BEGIN IMMEDIATE");  // another process holds the write lock: SQLITE_BUSY
  ledger->record(make_row(now_ms(), Route::local, "m"));
  ledger->record(make_row(now_ms(), Route::local, "m"));
  ledger->flush();
  ledger->record(make_row(now_ms(), Route::local, "m"));
  ledger->flush();
  EXPECT_EQ(ledger->dropped_rows(), 3u);
  // Three rows are lost over two separate flushes, but the failures have no success between them
  // and so share one warning.
  EXPECT_EQ(log.warnings(), 1u);

  other.exec("COMMIT");
  ledger->record(make_row(now_ms(), Route::local, "m", 200, 5, "after"));
  ledger->flush();
  EXPECT_EQ(ledger->dropped_rows(), 3u);
  // Dropped rows are not kept for another try: once the lock is free only the new row appears.
  ASSERT_EQ(ledger->recent(10).size(), 1u);
  EXPECT_EQ(ledger->recent(10)[0].request_id, "after");

  other.exec("BEGIN IMMEDIATE");  // a new failure after the recovery warns again
  ledger->record(make_row(now_ms(), Route::local, "m"));
  ledger->flush();
  other.exec("COMMIT");
  EXPECT_EQ(ledger->dropped_rows(), 4u);
  EXPECT_EQ(log.warnings(), 2u);
}

TEST(Ledger, AFullQueueDropsRowsWithoutWaitingAndEveryRowIsAccountedFor) {
  TempDir dir;
  const std::string path = dir.file("u.sqlite3");
  constexpr auto kStuck = 3s;  // how long the writer may wait for the lock held below
  // The writer waits up to 3 seconds for the lock, so the COMMIT below must come sooner or the
  // waiting batch would be dropped as well.
  auto ledger = open_at(path, 0, {.queue_capacity = 1000, .busy_timeout_ms = 3000});
  ledger->flush();
  OtherConnection other(path);
  LogCapture log;

  other.exec("BEGIN IMMEDIATE");
  const std::int64_t now = now_ms();
  std::int64_t recorded = 0;
  for (std::size_t i = 0; i < Ledger::kBatchRows; ++i, ++recorded)
    ledger->record(make_row(now, Route::local, "m"));
  // The pause lets the writer take the first batch out of the queue. Were it still queued, fewer
  // of the next 1100 rows would fit and the exact counts below would change.
  std::this_thread::sleep_for(100ms);  // the writer now waits for the lock with that batch
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1100; ++i, ++recorded) ledger->record(make_row(now, Route::local, "m"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStuck / 2) << "record() waited for the writer";
  // The queue holds 1000 of the 1100 rows, so the last 100 are dropped at once.
  EXPECT_EQ(ledger->dropped_rows(), 100u);
  other.exec("COMMIT");
  ledger->flush();

  const auto stored = total_requests(ledger->summary(1, now));
  // The waiting batch went in once the lock was free, then the 1000 rows queued meanwhile.
  EXPECT_EQ(stored, 1256);
  // Each row is either stored or counted as dropped: 1256 + 100 = 1356.
  EXPECT_EQ(stored + static_cast<std::int64_t>(ledger->dropped_rows()), recorded);
  const auto warnings = log.at_least(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("queue is full"), std::string::npos) << warnings[0].message;
}

TEST(Ledger, RetentionAtOpenDeletesOldRowsAndTheirDayTotals) {
  TempDir dir;
  const std::string path = dir.file("u.sqlite3");
  const std::int64_t now = now_ms();
  {
    auto keep_all = open_at(path, 0);
    // Ages 91 and 100 lie beyond the 90 days and 89 lies just inside. Status 500 makes each row an
    // error too, so the error totals can be checked along with the usage.
    for (int age : {100, 91, 89, 0})
      keep_all->record(make_row(now - age * kDayMs, Route::remote, "m", 500, 10, std::to_string(age)));
  }
  auto ledger = open_at(path, 90);
  ledger->flush();
  const auto rows = ledger->recent(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request_id, "0");
  EXPECT_EQ(rows[1].request_id, "89");
  // The window is much wider than the retention, so day totals left behind by deleted rows would
  // show here.
  const Summary s = ledger->summary(365, now);
  EXPECT_EQ(total_requests(s), 2);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].requests, 2);
}

TEST(Ledger, AHealthyRunLogsNothingAboveDebugAndKeepsItsFilesPrivate) {
  TempDir dir;
  // Neither parent folder exists yet, so the ledger has to create both, and their permissions are
  // its own doing.
  const std::string path = (dir.path() / "a" / "b" / "usage.sqlite3").string();
  LogCapture log;
  {
    auto ledger = open_at(path, 90);
    ledger->record(make_row(now_ms(), Route::local, "m"));
    ledger->flush();
  }
  // This runs after the ledger is closed, so lines logged at shutdown count as well.
  EXPECT_TRUE(log.at_least(log::Level::Info).empty());
  // WAL mode is stored in the database file, so a fresh connection reports what the ledger set.
  EXPECT_EQ(OtherConnection(path).value("PRAGMA journal_mode"), "wal");
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission and special bits, so folders and files
    // compare alike.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
}

TEST(Ledger, DefaultPathFollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/data/varnhold/usage.sqlite3"},
      {nullptr, "/home/u", "/home/u/.local/share/varnhold/usage.sqlite3"},
      {"relative/dir", "/home/u", "/home/u/.local/share/varnhold/usage.sqlite3"},  // ignored, as XDG says
      {"", "/home/u", "/home/u/.local/share/varnhold/usage.sqlite3"},
  };
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto saved_xdg = saved("XDG_DATA_HOME"), saved_home = saved("HOME");
  // Null removes the variable and "" sets it to empty; the table expects both to fall back to
  // HOME, as does a relative path.
  auto set = [](const char* name, const char* value) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    // A failed EXPECT lets the loop go on, so the caller's variables are still restored below.
    EXPECT_EQ(default_path(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  set("XDG_DATA_HOME", saved_xdg ? saved_xdg->c_str() : nullptr);
  set("HOME", saved_home ? saved_home->c_str() : nullptr);
}

TEST(Ledger, AVersion1FileIsMigratedAndItsHistoryStaysReadable) {
  TempDir dir;
  const std::string path = dir.file("old.sqlite3");
  // VARNHOLD_SOURCE_DIR must name the source tree. A wrong folder gives an empty text, which the
  // next check reports.
  const std::string fixture =
      read_file(std::string(std::getenv("VARNHOLD_SOURCE_DIR")) + "/tests/ledger/fixtures/usage-v1.sql");
  ASSERT_FALSE(fixture.empty());
  // The temporary connection closes at the end of this statement, before the ledger opens the file
  // to migrate it.
  OtherConnection(path).exec(fixture.c_str());

  LogCapture log;
  auto ledger = open_at(path, 0);
  ASSERT_TRUE(ledger->usable());
  EXPECT_EQ(log.warnings(), 0u);
  EXPECT_EQ(OtherConnection(path).value("SELECT version FROM schema_version"), "4");
  // The migration has to fill the added column in all six old rows, with an empty text.
  EXPECT_EQ(OtherConnection(path).value("SELECT count(*) FROM requests WHERE diverted_reason = ''"), "6");
  EXPECT_EQ(OtherConnection(path).value("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = "
                                        "'requests_time'"),
            "0");

  const auto rows = ledger->recent(10);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front().request_id, "v1-f");
  EXPECT_EQ(rows.back().request_id, "v1-a");
  EXPECT_EQ(rows.back().model_used, "qwen-local");
  EXPECT_EQ(rows.back().confidence, 0.8);
  for (const Row& r : rows) {
    // The old rows come back with zero cached tokens and no time to first byte, instead of a
    // guessed value.
    EXPECT_EQ(r.cached_tokens, 0);
    EXPECT_FALSE(r.ttfb_ms.has_value());
  }
  // The day totals filled from the old rows are what the rows themselves add up to.
  LiveTotals live;
  for (const Row& r : rows) live.add(r);
  // The fixture's dates are fixed, so the summaries use a fixed time too; with the current time
  // the rows would drop out of the 7-day window.
  const std::int64_t at = 1764800000000;  // 2025-12-03
  EXPECT_EQ(ledger->summary(7, at), live.summary(7, at));
  EXPECT_EQ(total_requests(ledger->summary(7, at)), 6);

  // New rows go in next to the old ones.
  ledger->record(make_row(at, Route::local, "qwen-local", 200, 10, "new"));
  ledger->flush();
  EXPECT_EQ(ledger->recent(1)[0].request_id, "new");
  // The new row joins the six old ones in the same window, so migrated and fresh totals add up.
  EXPECT_EQ(total_requests(ledger->summary(7, at)), 7);
}

}  // namespace
}  // namespace varnhold::ledger
