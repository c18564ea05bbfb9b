// The cache store against real SQLite files in a temporary folder.
#include "cache/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "cache/counters.hpp"
#include "ledger/support.hpp"

namespace varnhold::cache {
namespace {

using ledger::testing::LogCapture;
using ledger::testing::TempDir;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

// Exercises a response cache store through its public calls, each time on a real SQLite file.
// Small builders make keys, lookups and entries; the fixture supplies a temporary folder, a file
// path and limits that a test may change before it opens the store. A typical test puts entries,
// calls flush so that they are in the file, then checks lookups, stats and counters. Some tests
// close and reopen the store, edit rows over a second connection or damage the file, to see what
// is served afterwards. The last test checks the JSON form of the counters without a store.
Key key_of(std::string_view text) {
  const std::string body = R"({"q":")" + std::string(text) + R"("})";
  return make_key({.door = "chat", .target = "local", .model = "m", .credential = "", .body = body,
                   .extra_headers = {}})
      .value();
}

Lookup want(bool stream = false, bool either_kind = false, std::optional<seconds> max_age = {}) {
  return Lookup{.stream = stream, .either_kind = either_kind, .max_age = max_age};
}

// A ttl of 0 leaves the lifetime to the store: the first test gets such an entry back with the
// 3600 seconds of its limits. The token counts are fixed at 10 and 20, which the JSON test at the
// end relies on.
Entry answer(std::string body, bool stream = false, SysClock::time_point stored_at = SysClock::now(),
             seconds ttl = seconds(0)) {
  Entry e;
  e.status = 200;
  e.content_type = stream ? "text/event-stream" : "application/json";
  e.body = std::move(body);
  e.stream = stream;
  // The cast drops what is finer than a millisecond, as the clock may tick in smaller steps than
  // the entry is given here. The first test compares whole entries with ==, time included.
  e.stored_at = std::chrono::time_point_cast<std::chrono::milliseconds>(stored_at);
  e.ttl = ttl;
  e.input_tokens = 10;
  e.output_tokens = 20;
  return e;
}

// Works over its own connection, so it sees what the store has already written; callers flush
// first. It returns void because ASSERT_EQ needs that, and a failed assertion leaves this function
// only, not the calling test.
void run_sql(const std::string& path, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::vector<std::filesystem::path> set_aside_files(const TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    if (f.path().filename().string().starts_with("responses.sqlite3.corrupt-")) out.push_back(f.path());
  return out;
}

// The members depend on their order: path is built from dir, so dir must be declared first. Stores
// are locals of the test bodies and are therefore closed before the fixture destroys the folder.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("sub/responses.sqlite3");
  Limits limits{.max_entry_bytes = 64 * 1024, .max_bytes = 1 << 20, .ttl = seconds(3600)};
};

TEST_F(StoreTest, StoresAndServesEachKindAcrossARestart) {
  const Key key = key_of("1");
  const Entry whole = answer(R"({"a":1})");
  {
    auto store = Store::open_file(path, limits);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->put(key, whole));
    store->flush();
    const auto hit = store->lookup(key, want());
    ASSERT_TRUE(hit);
    // The entry went in with a ttl of 0 and comes back with the default filled in, so the expected
    // copy needs that one change before the comparison.
    Entry expected = whole;
    expected.ttl = seconds(3600);  // the default lifetime
    EXPECT_EQ(*hit, expected);
    EXPECT_FALSE(store->lookup(key, want(true)));  // the other kind only when asked for
    EXPECT_EQ(store->lookup(key, want(true, true)), expected);
    EXPECT_FALSE(store->lookup(key_of("2"), want()));
    EXPECT_EQ(store->counters().stored.load(), 1u);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: the owner alone may read the
  // answers, and the folder holding them is just as closed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto store = Store::open_file(path, limits);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->lookup(key, want())->body, whole.body);  // served from the first request on
  const Entry stream = answer("data: [DONE]\n\n", true);
  EXPECT_TRUE(store->put(key, stream));  // both kinds live side by side
  store->flush();
  EXPECT_EQ(store->lookup(key, want())->body, whole.body);
  EXPECT_EQ(store->lookup(key, want(true))->body, stream.body);
  EXPECT_EQ(store->lookup(key, want(true, true))->body, stream.body);  // its own kind first
  // The hits of the lookups above must be recorded before stats reads them.
  store->flush();
  const Stats stats = store->stats();
  EXPECT_EQ(stats.entries, 2u);
  // The two before the restart are the plain lookup and the one that accepts either kind; the four
  // after it are the body checks. The two failed lookups add nothing, and the count survives the
  // reopening.
  EXPECT_EQ(stats.hits, 6u);  // two before the restart
  EXPECT_EQ(stats.bytes, store->counters().bytes.load());
}

TEST_F(StoreTest, NeverStoresAnAnswerOverTheEntryLimit) {
  auto store = Store::open_file(path, limits);
  ASSERT_TRUE(store);
  // The limit is inclusive and measured on the body: 65536 bytes pass although the entry also has
  // a content type, and 65537 are refused by put itself.
  EXPECT_TRUE(store->put(key_of("1"), answer(std::string(limits.max_entry_bytes, 'x'))));
  EXPECT_FALSE(store->put(key_of("2"), answer(std::string(limits.max_entry_bytes + 1, 'x'))));
  store->flush();
  EXPECT_TRUE(store->lookup(key_of("1"), want()));
  EXPECT_FALSE(store->lookup(key_of("2"), want()));
}

TEST_F(StoreTest, ExpiredOrTooOldEntriesDoNotServe) {
  auto store = Store::open_file(path, limits);
  ASSERT_TRUE(store);
  const auto now = SysClock::now();
  // Three ways to be too old. This one is 7200 seconds old with a ttl of 3600. The next is 100
  // seconds old, well within the store's default, but its own ttl is 60. The last has the default
  // ttl and fails only when the lookup asks for at most 50 seconds.
  store->put(key_of("expired"), answer("a", false, now - std::chrono::hours(2), seconds(3600)));
  store->put(key_of("own-ttl"), answer("b", false, now - seconds(100), seconds(60)));
  store->put(key_of("aged"), answer("c", false, now - seconds(100)));
  store->flush();
  EXPECT_FALSE(store->lookup(key_of("expired"), want()));
  EXPECT_FALSE(store->lookup(key_of("own-ttl"), want()));
  EXPECT_FALSE(store->lookup(key_of("aged"), want(false, false, seconds(50))));
  EXPECT_TRUE(store->lookup(key_of("aged"), want(false, false, seconds(200))));
  EXPECT_TRUE(store->lookup(key_of("aged"), want()));
  // Only "aged" counts. A lookup's own age limit turns an entry down for that lookup without
  // removing it, as the two lookups before this line show.
  EXPECT_EQ(store->stats().entries, 1u);
}

TEST_F(StoreTest, DropsTheLeastRecentlyUsedToStayUnderTheCap) {
  // Room for three 10 KB entries, not four.
  limits.max_bytes = 40'000;
  auto store = Store::open_file(path, limits);
  ASSERT_TRUE(store);
  // Times one second apart in the past give a clear order, and a lookup made now is later than all
  // of them. By storing time alone "a" would be the first to go.
  const auto t0 = SysClock::now() - seconds(100);
  // Four such bodies already make 40'000 bytes, so nothing is left for whatever else an entry
  // counts.
  const std::string body(10'000, 'x');
  store->put(key_of("a"), answer(body, false, t0));
  store->put(key_of("b"), answer(body, false, t0 + seconds(1)));
  store->put(key_of("c"), answer(body, false, t0 + seconds(2)));
  store->flush();
  ASSERT_TRUE(store->lookup(key_of("a"), want()));  // now the most recently used
  // The use of "a" has to be recorded before the next put forces a choice; after that "b" is the
  // oldest.
  store->flush();
  store->put(key_of("d"), answer(body, false, t0 + seconds(3)));
  store->flush();
  EXPECT_TRUE(store->lookup(key_of("a"), want()));
  EXPECT_FALSE(store->lookup(key_of("b"), want()));
  EXPECT_TRUE(store->lookup(key_of("c"), want()));
  EXPECT_TRUE(store->lookup(key_of("d"), want()));
  EXPECT_EQ(store->counters().evicted.load(), 1u);
  EXPECT_LE(store->counters().bytes.load(), limits.max_bytes);
  EXPECT_EQ(store->stats().bytes, store->counters().bytes.load());
}

// The log capture is declared outside the inner scope so that it outlives the store, and it
// expects one warning for each altered entry.
TEST_F(StoreTest, AnEntryWhoseBytesChangedIsNotServedAndIsDeleted) {
  const LogCapture log;
  {
    auto store = Store::open_file(path, limits);
    ASSERT_TRUE(store);
    store->put(key_of("a"), answer(R"({"a":1})"));
    store->put(key_of("b"), answer(R"({"b":1})"));
    store->flush();
    // The new body is as long as the old one, so a length check would not notice it. The casts
    // matter: SQLite never treats a text value as equal to a blob, and an UPDATE that matches no
    // row still reports success.
    run_sql(path, "UPDATE entries SET body = CAST('{\"a\":2}' AS BLOB) WHERE body = CAST('{\"a\":1}' AS BLOB)");
    // Here the body stays intact and only the status differs, so the check has to cover more than
    // the body.
    run_sql(path, "UPDATE entries SET status = 500 WHERE body = CAST('{\"b\":1}' AS BLOB)");
    EXPECT_FALSE(store->lookup(key_of("a"), want()));
    EXPECT_FALSE(store->lookup(key_of("b"), want()));
    store->flush();
    EXPECT_EQ(store->stats().entries, 0u);
  }
  EXPECT_EQ(log.warnings(), 2u);
}

TEST_F(StoreTest, ADamagedFileIsSetAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& p) { std::ofstream(p) << std::string(8192, 'z'); }},
      {"torn",
       [this](const std::string& p) {
         {
           // The inner scope closes the store before the file is cut to half its size.
           auto store = Store::open_file(p, limits);
           for (int i = 0; i < 40; ++i) store->put(key_of(std::to_string(i)), answer(std::string(3000, 'y')));
         }
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the count of set-aside files at one.
    const TempDir folder;
    const std::string file = folder.file("responses.sqlite3");
    c.damage(file);
    const auto damaged_size = std::filesystem::file_size(file);
    // Capturing starts after the damage is done, so only the warning from reopening is counted.
    const LogCapture log;
    auto store = Store::open_file(file, limits);
    ASSERT_TRUE(store);
    EXPECT_EQ(log.warnings(), 1u);
    const auto aside = set_aside_files(folder);
    ASSERT_EQ(aside.size(), 1u);
    // An equal size shows that the damaged file was kept whole, not truncated or reused.
    EXPECT_EQ(std::filesystem::file_size(aside[0]), damaged_size);
    // In the torn case this key was among the 40 stored, so a miss shows that the new file starts
    // empty.
    EXPECT_FALSE(store->lookup(key_of("1"), want()));
    store->put(key_of("new"), answer("fresh"));
    store->flush();
    EXPECT_EQ(store->lookup(key_of("new"), want())->body, "fresh");
  }
}

TEST_F(StoreTest, AFileThatCannotBeOpenedLeavesNoCache) {
  // A regular file stands where the path needs a folder, so the database cannot be created below
  // it.
  std::ofstream(dir.file("plain")) << "x";
  const LogCapture log;
  EXPECT_FALSE(Store::open_file(dir.file("plain/responses.sqlite3"), limits));
  EXPECT_EQ(log.warnings(), 1u);

  config::CacheConfig off;
  // The mode decides here: enabled is true and there is still no store.
  off.enabled = true;
  off.mode = "off";
  EXPECT_FALSE(Store::open(off));
}

TEST_F(StoreTest, ClearEmptiesTheFile) {
  auto store = Store::open_file(path, limits);
  ASSERT_TRUE(store);
  store->put(key_of("a"), answer("a"));
  store->put(key_of("b"), answer("b", true));
  // No flush comes between the puts and clear, so clear must also cover entries put just before
  // it, of both kinds.
  EXPECT_TRUE(store->clear());
  EXPECT_FALSE(store->lookup(key_of("a"), want()));
  EXPECT_FALSE(store->lookup(key_of("b"), want(true)));
  EXPECT_EQ(store->stats().entries, 0u);
  EXPECT_EQ(store->counters().bytes.load(), 0u);
}

TEST(CacheStatsJson, HasEveryCounter) {
  Counters c;
  c.miss();
  c.bypass();
  // The hit brings the 10 and 20 tokens of answer() into tokens_saved. Misses stay at 1 although
  // bypass was called too, so a bypass is not counted as a miss.
  c.hit(answer("x"));
  c.stored = 3;
  c.evicted = 4;
  c.bytes = 5;
  EXPECT_EQ(stats_json("exact", c),
            R"({"mode":"exact","hits":1,"misses":1,"stored":3,"evicted":4,"bytes":5,)"
            R"("tokens_saved":{"input":10,"output":20}})");
}

}  // namespace
}  // namespace varnhold::cache
