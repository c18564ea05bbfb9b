/*
 * Checks that KeyTable finds a record by digest or by name and reports a miss for keys it does not
 * hold, from an empty table up to a thousand records. Each table is built once from a list of
 * records; a lookup gives an optional handle, which record() turns back into the stored record.
 * sha256 and same_digest are checked on their own at the end.
 */
#include "auth/key_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnhold::auth {
namespace {

KeyRecord record(std::string name, const Digest& digest) {
  KeyRecord r;
  r.name = std::move(name);
  r.digest = digest;
  return r;
}

// Digests that share their first bytes land in the same slot chain: only the whole-digest
// comparison tells them apart.
TEST(KeyTable, DigestsSharingASlotAreToldApartByAllBytes) {
  Digest a{};
  a.fill(0x42);
  Digest b = a;
  b[31] ^= 0x01;  // differs in the last byte only
  Digest c = a;
  c[8] ^= 0x80;  // differs just past the bytes the slot comes from
  // b is listed first, so a lookup of a that settled for the first candidate would name "b".
  const KeyTable table({record("b", b), record("a", a)}, {});

  ASSERT_TRUE(table.find(a).has_value());
  ASSERT_TRUE(table.find(b).has_value());
  EXPECT_EQ(table.record(*table.find(a)).name, "a");
  EXPECT_EQ(table.record(*table.find(b)).name, "b");
  EXPECT_FALSE(table.find(c).has_value());
  // Shares only byte 0 (0x42) with the stored digests; the other 31 are zero.
  Digest first_only{};
  first_only[0] = a[0];
  EXPECT_FALSE(table.find(first_only).has_value());
}

TEST(KeyTable, FindsEveryKeyOfALargeTableAndNoOther) {
  std::vector<KeyRecord> records;
  for (int i = 0; i < 1000; ++i) records.push_back(record("k" + std::to_string(i), sha256("key " + std::to_string(i))));
  const KeyTable table(records, {});
  for (int i = 0; i < 1000; ++i) {
    const auto found = table.find(sha256("key " + std::to_string(i)));
    ASSERT_TRUE(found.has_value()) << i;
    EXPECT_EQ(table.record(*found).name, "k" + std::to_string(i));
    // Both lookups must give the same handle for one record.
    EXPECT_EQ(table.find_name("k" + std::to_string(i)), found);
  }
  for (int i = 1000; i < 2000; ++i) EXPECT_FALSE(table.find(sha256("key " + std::to_string(i))).has_value());
  EXPECT_FALSE(table.find_name("k1000").has_value());
}

TEST(KeyTable, EmptyTableFindsNothing) {
  const KeyTable table({}, {});
  EXPECT_FALSE(table.find(sha256("vh-anything")).has_value());
}

TEST(Digest, Sha256KnownValueAndWholeCompare) {
  const Digest d = sha256("abc");
  const Digest expected{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(d, expected);
  EXPECT_TRUE(same_digest(d, expected));
  // One flipped bit at the start, middle or end must count: byte 0 goes from 0xba to 0xbb.
  for (std::size_t i : {0u, 15u, 31u}) {
    Digest other = expected;
    other[i] ^= 0x01;
    EXPECT_FALSE(same_digest(d, other)) << i;
  }
}

}  // namespace
}  // namespace varnhold::auth
