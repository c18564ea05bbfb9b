/*
 * Tests KeyStore on real SQLite files, each in its own temporary directory. They follow a key from
 * add, which returns its text once, through load_all and list, which give back its limits and use,
 * to revoke, which marks it. Others check file permissions, the change counter that Gate relies on
 * for reloads, and the choice of the default path. Fixed times replace the clock, so sums per day
 * come out the same on every run.
 */
#include "auth/key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/temp_dir.hpp"

namespace varnhold::auth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Noon, so that kToday, its midnight, is a different instant and a mix-up of time and day can
// show.
const auto kNow = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;
const auto kToday = std::chrono::floor<std::chrono::days>(kNow);

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and leaves the permissions.
  return st.st_mode & 0777;
}

TEST(KeyStore, CreatesAPrivateFileAndKeepsOnlyDigests) {
  TempDir dir;
  // "new" does not exist yet, so open has to create the directory as well as the file.
  const auto path = dir.path() / "new" / "keys.sqlite3";
  auto store = KeyStore::open(path.string());
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  KeyLimits limits{{"gpt-4o", "local"}, 5000, 30, kToday + std::chrono::days(30)};
  const auto key = store->add("ci", limits, kNow);
  ASSERT_TRUE(key.has_value()) << key.error();

  const auto records = store->load_all();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const KeyRecord& r = records->front();
  EXPECT_EQ(r.name, "ci");
  // The digest covers the whole key text, prefix included.
  EXPECT_EQ(r.digest, sha256(*key));
  EXPECT_EQ(r.models, limits.models);
  EXPECT_EQ(r.daily_tokens, 5000u);
  EXPECT_EQ(r.rpm, 30u);
  EXPECT_EQ(r.expires, limits.expires);
  EXPECT_FALSE(r.revoked);

  // Neither the file nor its write-ahead log holds the key's text or its random part.
  const std::string random_part = key->substr(3);
  // Read while the store is open: in write-ahead mode a fresh commit may be in the log alone until
  // a checkpoint, so the main file by itself would prove little.
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = testing::read_bytes(path.string() + suffix);
    EXPECT_EQ(bytes.find(random_part), std::string::npos) << suffix;
  }
}

TEST(KeyStore, NarrowsAnExistingFileReadableByOthers) {
  TempDir dir;
  const auto path = dir.path() / "keys.sqlite3";
  // The store is a temporary and closes at the end of the statement, so the later open meets an
  // existing file.
  ASSERT_TRUE(KeyStore::open(path.string()).has_value());
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(KeyStore::open(path.string()).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(KeyStore, NamesAreUniqueAndRevokeIsOnce) {
  TempDir dir;
  auto store = KeyStore::open((dir.path() / "keys.sqlite3").string());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->add("alice", {}, kNow).has_value());
  EXPECT_FALSE(store->add("alice", {}, kNow).has_value());
  EXPECT_FALSE(store->add("bad name", {}, kNow).has_value());
  EXPECT_FALSE(store->revoke("bob", kNow).has_value());
  ASSERT_TRUE(store->revoke("alice", kNow).has_value());
  EXPECT_FALSE(store->revoke("alice", kNow).has_value());
  // Revoking does not free the name, and the error has to say why it is taken.
  const auto again = store->add("alice", {}, kNow);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("revoked"), std::string::npos);
  // Names are bound as values: quotes cannot change the statement.
  EXPECT_FALSE(store->revoke("x' OR '1'='1", kNow).has_value());
  const auto records = store->load_all();
  // The refused adds left no rows, and revoke kept the one there is.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(records->front().revoked);
}

TEST(KeyStore, UseAddsUpPerDayAndShowsInTheList) {
  TempDir dir;
  auto store = KeyStore::open((dir.path() / "keys.sqlite3").string());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->add("a", {}, kNow).has_value());
  ASSERT_TRUE(store->add("b", {{"*"}, std::nullopt, 10, std::nullopt}, kNow).has_value());
  // Each delta is name, day, requests and tokens. For today, "a" gets 1 + 3 requests and 10 + 20
  // tokens; yesterday's 2 and 100 bring the totals to 6 and 130.
  const UseDelta first[] = {{"a", kToday - std::chrono::days(1), 2, 100}, {"a", kToday, 1, 10}};
  const UseDelta second[] = {{"a", kToday, 3, 20}};
  ASSERT_TRUE(store->add_use(first).has_value());
  ASSERT_TRUE(store->add_use(second).has_value());

  const auto tokens = store->tokens_on(kToday);
  ASSERT_TRUE(tokens.has_value());
  // "b" has no use that day and is left out instead of being listed with zero.
  EXPECT_EQ(*tokens, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 30}}));

  const auto list = store->list(kToday);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const KeyListing& a = (*list)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.requests_today, 4u);
  EXPECT_EQ(a.tokens_today, 30u);
  EXPECT_EQ(a.requests_total, 6u);
  EXPECT_EQ(a.tokens_total, 130u);
  EXPECT_EQ(a.last_used, kToday);
  const KeyListing& b = (*list)[1];
  EXPECT_EQ(b.limits.models, std::vector<std::string>{"*"});
  EXPECT_EQ(b.limits.rpm, 10u);
  EXPECT_EQ(b.requests_total, 0u);
  // A key without use has no last day at all.
  EXPECT_FALSE(b.last_used.has_value());
}

TEST(KeyStore, DataVersionMovesOnlyForOtherConnectionsCommits) {
  TempDir dir;
  const std::string path = (dir.path() / "keys.sqlite3").string();
  auto watcher = KeyStore::open(path);
  auto writer = KeyStore::open(path);
  ASSERT_TRUE(watcher.has_value() && writer.has_value());
  const auto before = watcher->data_version();
  ASSERT_TRUE(before.has_value());
  // No key "x" exists, yet recording its use must succeed.
  const UseDelta own[] = {{"x", kToday, 1, 1}};
  ASSERT_TRUE(watcher->add_use(own).has_value());
  // SQLite's data_version ignores commits made on the same connection. Gate depends on this:
  // writing its own use must not look like a change that calls for a reload.
  EXPECT_EQ(watcher->data_version(), before);
  ASSERT_TRUE(writer->add("k", {}, kNow).has_value());
  EXPECT_NE(watcher->data_version(), before);
}

TEST(KeyStore, DefaultPathFollowsXdgDataHome) {
  config::AuthConfig auth;
  auth.keys_path = "/srv/keys.sqlite3";
  EXPECT_EQ(keys_path(auth), "/srv/keys.sqlite3");
  auth.keys_path.reset();
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied at once, since setenv may invalidate the pointer from getenv; old_xdg is later tested
  // only for null.
  const std::string saved = old_xdg ? old_xdg : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(keys_path(auth), "/data/home/varnhold/keys.sqlite3");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored: not absolute
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(keys_path(auth), "/home/someone/.local/share/varnhold/keys.sqlite3");
  // The environment belongs to the whole process, so later tests would see these values. The
  // checks above are EXPECTs, which do not return early, so the restore runs even when one fails.
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace varnhold::auth
