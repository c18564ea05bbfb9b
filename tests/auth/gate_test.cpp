/*
 * Exercises Gate against a real key file in a temporary directory. The fixture's writer_ adds and
 * revokes keys through its own KeyStore, as another process would, while the gate under test opens
 * the same file. Tests pass explicit times to admit and add_tokens, so minute and day limits are
 * reached without waiting; the reload test alone runs on the real clock. A principal returned by
 * admit is then used for model checks and token counts.
 */
#include "auth/gate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "auth/key_text.hpp"
#include "auth/temp_dir.hpp"

namespace varnhold::auth {
namespace {

using namespace std::chrono_literals;
using O = std::optional<std::string_view>;

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    auth_.mode = "keys";
    auth_.keys_path = (dir_.path() / "keys.sqlite3").string();
    writer_.emplace(std::move(*KeyStore::open(*auth_.keys_path)));
  }

  std::string add(const std::string& name, KeyLimits limits = {}) {
    // EXPECT is used because ASSERT cannot return from a function with a result; value_or then
    // avoids reading a key that is not there.
    auto key = writer_->add(name, limits, Clock::now());
    EXPECT_TRUE(key.has_value());
    return key.value_or("");
  }

  std::shared_ptr<Gate> open_gate() {
    auto gate = Gate::open(auth_);
    EXPECT_TRUE(gate.has_value()) << (gate ? "" : gate.error());
    return gate.value_or(nullptr);
  }

  static std::string bearer(const std::string& key) { return "Bearer " + key; }

  // Declared first so it is destroyed last, after writer_ has closed its file in the directory.
  testing::TempDir dir_;
  config::AuthConfig auth_;
  std::optional<KeyStore> writer_;
};

TEST_F(GateTest, AdmitsAKnownKeyFromEitherHeader) {
  const std::string key = add("alice");
  auto gate = open_gate();
  const auto now = Clock::now();
  const auto by_bearer = gate->admit(bearer(key), std::nullopt, now);
  ASSERT_TRUE(by_bearer.has_value());
  EXPECT_EQ(by_bearer->name, "alice");
  const auto by_api_key = gate->admit(std::nullopt, key, now);
  ASSERT_TRUE(by_api_key.has_value());
  EXPECT_EQ(by_api_key->name, "alice");
  // Both headers lead to the same key, so their requests add up in one counter.
  EXPECT_EQ(gate->stats().front().requests, 2u);
}

TEST_F(GateTest, RefusalsFor401Kinds) {
  const std::string key = add("alice");
  const std::string revoked = add("gone");
  // The expiry is the coming midnight, and `tomorrow` is 24 hours from now, so it lies at or past
  // that midnight whatever the hour. At 15:00 the key has nine hours left, and `tomorrow` is
  // fifteen hours too late.
  const std::string expired = add("old", {{}, std::nullopt, std::nullopt,
                                           std::chrono::floor<std::chrono::days>(Clock::now()) + std::chrono::days(1)});
  ASSERT_TRUE(writer_->revoke("gone", Clock::now()).has_value());
  auto gate = open_gate();
  const auto tomorrow = Clock::now() + 24h;
  std::string wrong = key;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  // Three bytes over kMaxKeyHeader because of the prefix.
  const std::string oversized = "vh-" + std::string(kMaxKeyHeader, 'a');
  // Named variables are needed: Case holds string_views, and a view of bearer()'s temporary result
  // would dangle.
  const std::string bearer_wrong = bearer(wrong), bearer_revoked = bearer(revoked), bearer_expired = bearer(expired);

  struct Case {
    O authorization, x_api_key;
    RefusalKind kind;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, RefusalKind::Missing},
      {O(bearer_wrong), std::nullopt, RefusalKind::Unknown},
      {std::nullopt, O(wrong), RefusalKind::Unknown},
      {"Bearer sk-not-ours", std::nullopt, RefusalKind::Unknown},
      {std::nullopt, O(oversized), RefusalKind::Unknown},
      {O(bearer_revoked), std::nullopt, RefusalKind::Revoked},
      {O(bearer_expired), std::nullopt, RefusalKind::Expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto result = gate->admit(c.authorization, c.x_api_key, tomorrow);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().status, 401u);
    EXPECT_FALSE(result.error().retry_after_secs.has_value());
  }
  // One Missing row and four Unknown rows. The revoked and expired keys are known by name and do
  // not count here.
  EXPECT_EQ(gate->unkeyed_refused(), 5u);
  // The expired key still works on its last day.
  EXPECT_TRUE(gate->admit(bearer(expired), std::nullopt, Clock::now()).has_value());
}

TEST_F(GateTest, ModelsAndLimitsPerKey) {
  // Two models, 100 tokens a day and two requests a minute.
  const std::string key = add("team", {{"gpt-4o", "local"}, 100, 2, std::nullopt});
  auto gate = open_gate();
  const auto t0 = Clock::now();
  auto p = gate->admit(bearer(key), std::nullopt, t0);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(gate->allow_model(*p, "gpt-4o", false).has_value());
  // "qwen" is not listed; the "local" entry together with the true flag lets it through.
  EXPECT_TRUE(gate->allow_model(*p, "qwen", true).has_value());
  const auto refused = gate->allow_model(*p, "claude-opus", false);
  ASSERT_FALSE(refused.has_value());
  // The key itself is good, so this is 403 and not 401.
  EXPECT_EQ(refused.error().status, 403u);

  ASSERT_TRUE(gate->admit(bearer(key), std::nullopt, t0 + 1s).has_value());
  const auto rpm = gate->admit(bearer(key), std::nullopt, t0 + 30s);
  ASSERT_FALSE(rpm.has_value());
  EXPECT_EQ(rpm.error().status, 429u);
  EXPECT_EQ(rpm.error().kind, RefusalKind::RateLimited);
  // Admissions at 0 s and 1 s fill the minute. The older one leaves the window at 60 s, 30 s after
  // this attempt.
  EXPECT_EQ(rpm.error().retry_after_secs, 30u);

  // 70 + 30 reaches the daily 100 exactly, which already counts as spent. By 61 s the first
  // request has left the minute, so the refusal that follows comes from the tokens and not the
  // rate.
  gate->add_tokens(*p, 70, 30, t0 + 31s);
  const auto spent = gate->admit(bearer(key), std::nullopt, t0 + 61s);
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error().kind, RefusalKind::TokensSpent);
  ASSERT_TRUE(spent.error().retry_after_secs.has_value());
  // The day's tokens come back at the next UTC midnight. The wait is rounded up, so 10.2 s left
  // gives 11 and a client that waits it out does not return early.
  const auto midnight = std::chrono::floor<std::chrono::days>(t0 + 61s) + std::chrono::days(1);
  EXPECT_EQ(*spent.error().retry_after_secs,
            static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(midnight - (t0 + 61s)).count()));

  const auto stats = gate->stats();
  ASSERT_EQ(stats.size(), 1u);
  // Refused attempts are left out: five admit and allow_model calls passed or failed on this key's
  // limits, yet only two admissions count as requests.
  EXPECT_EQ(stats[0].requests, 2u);
  EXPECT_EQ(stats[0].input_tokens, 70u);
  EXPECT_EQ(stats[0].output_tokens, 30u);
  EXPECT_EQ(stats[0].refused, 3u);  // the model, the minute and the day
}

// The service polls the file's change counter; a key added or revoked by `keys` from another
// process is seen within one second, with no call but the key checks themselves.
TEST_F(GateTest, ReloadSeesAddAndRevokeWithinASecond) {
  const std::string first = add("first");
  auto gate = open_gate();
  auto held = gate->admit(bearer(first), std::nullopt, Clock::now());
  ASSERT_TRUE(held.has_value());

  // Repeats the check every 10 ms until it gives the wanted answer. Only admit is called, so the
  // reload must come from the checks themselves.
  const auto wait_for = [&](const std::string& key, bool admitted) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1s) {
      if (gate->admit(bearer(key), std::nullopt, Clock::now()).has_value() == admitted)
        return std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "not seen within a second";
    return std::chrono::steady_clock::now() - start;
  };

  const std::string second = add("second");
  wait_for(second, true);
  ASSERT_TRUE(writer_->revoke("first", Clock::now()).has_value());
  wait_for(first, false);
  // A revoked key stays on file with a mark, so the reason is Revoked and not Unknown.
  EXPECT_EQ(gate->admit(bearer(first), std::nullopt, Clock::now()).error().kind, RefusalKind::Revoked);
  // A request admitted before the reload keeps its key's record.
  EXPECT_EQ(held->name, "first");
  EXPECT_FALSE(held->record->revoked);
}

TEST_F(GateTest, UseSurvivesReloadsAndRestarts) {
  const std::string key = add("k", {{}, 100, 1, std::nullopt});
  const auto t0 = Clock::now();
  {
    auto gate = open_gate();
    auto p = gate->admit(bearer(key), std::nullopt, t0);
    ASSERT_TRUE(p.has_value());
    gate->add_tokens(*p, 60, 0, t0);
    // Written through writer_'s connection, so the gate sees a foreign change and check_file
    // reports a reload.
    add("other");
    ASSERT_EQ(gate->check_file(), true);
    // The minute's count came along to the new table.
    EXPECT_EQ(gate->admit(bearer(key), std::nullopt, t0 + 1s).error().kind, RefusalKind::RateLimited);
    EXPECT_EQ(gate->check_file(), false);  // its own use written: no reload
  }
  // A restarted service starts the day from the tokens the file holds.
  auto gate = open_gate();
  // Two minutes on, the single request per minute is free again.
  auto p = gate->admit(bearer(key), std::nullopt, t0 + 2min);
  ASSERT_TRUE(p.has_value());
  // 60 from the first gate plus 40 reaches the limit of 100. Had the second gate started from
  // zero, 40 would leave room and the next check would pass.
  gate->add_tokens(*p, 40, 0, t0 + 2min);
  const auto after = gate->admit(bearer(key), std::nullopt, t0 + 4min);
  // If midnight falls within these four minutes the day's count starts over, so the refusal is
  // expected only when both ends share a day.
  if (std::chrono::floor<std::chrono::days>(t0) == std::chrono::floor<std::chrono::days>(t0 + 4min)) {
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, RefusalKind::TokensSpent);
  }
  const auto list = writer_->list(std::chrono::floor<std::chrono::days>(t0));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().name, "k");
  // Both gates' requests: the second wrote its own on the poll its later checks made.
  EXPECT_EQ(list->front().requests_total, 2u);
}

TEST_F(GateTest, OnlyForKeysMode) {
  // The path stays valid, so the mode alone is the reason for the failure.
  auth_.mode = "off";
  EXPECT_FALSE(Gate::open(auth_).has_value());
}

}  // namespace
}  // namespace varnhold::auth
