/*
 * Checks how a client's cache-control and ttl texts become Controls, and how those join the
 * answer's status and cache-control to decide whether it may be stored. Values that cannot be read
 * leave the default, which is to look up and to store.
 */
#include "cache/controls.hpp"

#include <gtest/gtest.h>

namespace varnhold::cache {
namespace {

using std::chrono::seconds;
using Seconds = std::optional<seconds>;

// Both durations default to absent, so a case spells out only what its headers set.
Controls controls(bool lookup, bool store, Seconds max_age = {}, Seconds ttl = {}) {
  return Controls{.lookup = lookup, .store = store, .max_age = max_age, .ttl = ttl};
}

TEST(Controls, ReadsTheClientsDirectives) {
  struct Case {
    const char* cache_control;
    const char* ttl;
    Controls expected;
  };
  // no-cache turns off the lookup alone, while no-store turns off both. Names match in any case
  // and with spaces around them. The overlong ttl is capped at ten years of 366 days, 316224000 s,
  // instead of overflowing or being ignored.
  const Case cases[] = {
      {"", "", controls(true, true)},
      {"no-cache", "", controls(false, true)},
      {"No-Store", "", controls(false, false)},
      {"max-age=30", "", controls(true, true, seconds(30))},
      {"max-age=\"30\", max-age=10", "", controls(true, true, seconds(10))},
      {" private , no-cache ,max-age=5", "", controls(false, true, seconds(5))},
      {"max-age=abc, max-age=-1", "", controls(true, true)},  // not seconds: ignored
      {"", "120", controls(true, true, {}, seconds(120))},
      {"", " 7 ", controls(true, true, {}, seconds(7))},
      {"", "soon", controls(true, true)},
      {"", "0", controls(true, false)},  // a lifetime of nothing stores nothing
      {"", "99999999999999999999999", controls(true, true, {}, seconds(10LL * 366 * 24 * 3600))},
  };
  for (const auto& c : cases) {
    const Controls got = read_controls(c.cache_control, c.ttl);
    EXPECT_EQ(got, c.expected) << "cache-control: " << c.cache_control << " ttl: " << c.ttl;
  }
}

TEST(Controls, NoStoreFromEitherSide) {
  EXPECT_TRUE(says_no_store("private, no-store"));
  EXPECT_TRUE(says_no_store("NO-STORE"));
  EXPECT_FALSE(says_no_store("no-cache, max-age=0"));
  // The whole directive must match, not just its beginning.
  EXPECT_FALSE(says_no_store("no-storex"));

  const Controls plain = read_controls("");
  // Only no-store on the answer forbids storing here; private and max-age=0 do not. Success alone
  // is not enough either, as 201 is turned down.
  EXPECT_TRUE(may_store(plain, 200, "private, max-age=0"));
  EXPECT_FALSE(may_store(plain, 201, ""));
  EXPECT_FALSE(may_store(plain, 429, ""));
  EXPECT_FALSE(may_store(plain, 200, "no-store"));
  EXPECT_FALSE(may_store(read_controls("no-store"), 200, ""));
  EXPECT_TRUE(may_store(read_controls("no-cache"), 200, ""));  // skips the lookup, stores the answer
}

}  // namespace
}  // namespace varnhold::cache
