// The result cache: bounded by bytes, least recently used out, keyed by the whole input.
#include "image/cache.hpp"

#include <gtest/gtest.h>

#include "image/digest.hpp"

namespace varnhold::image {
namespace {

Outcome shrunk(std::size_t size) {
  Outcome o;
  o.kind = Outcome::Kind::Shrunk;
  o.bytes = std::make_shared<const std::string>(size, 'x');
  return o;
}

Digest key(std::string_view bytes) { return digest_of(bytes, 1); }

TEST(ResultCache, EvictsLeastRecentlyUsedWithinTheBound) {
  const std::uint64_t entry = ResultCache::cost(shrunk(1000));
  ResultCache cache(3 * entry);
  cache.put(key("a"), shrunk(1000));
  cache.put(key("b"), shrunk(1000));
  cache.put(key("c"), shrunk(1000));
  ASSERT_TRUE(cache.find(key("a")));  // a is now the most recent: b goes first
  cache.put(key("d"), shrunk(1000));
  EXPECT_TRUE(cache.find(key("a")));
  EXPECT_FALSE(cache.find(key("b")));
  EXPECT_TRUE(cache.find(key("c")));
  EXPECT_TRUE(cache.find(key("d")));
  EXPECT_EQ(cache.bytes(), 3 * entry);

  // Replacing a key does not count it twice; an entry over the whole bound is not kept.
  cache.put(key("d"), shrunk(1000));
  EXPECT_EQ(cache.size(), 3u);
  cache.put(key("huge"), shrunk(10 * entry));
  EXPECT_FALSE(cache.find(key("huge")));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ResultCache, OneEntryLargerThanOthersPushesOutEnough) {
  const std::uint64_t small = ResultCache::cost(shrunk(100));
  ResultCache cache(4 * small + 10);
  for (const char* k : {"a", "b", "c", "d"}) cache.put(key(k), shrunk(100));
  cache.put(key("big"), shrunk(2 * 100 + ResultCache::cost(shrunk(0))));
  EXPECT_LE(cache.bytes(), 4 * small + 10);
  EXPECT_TRUE(cache.find(key("big")));
  EXPECT_FALSE(cache.find(key("a")));
  EXPECT_TRUE(cache.find(key("d")));
}

TEST(Digest, DependsOnEveryByteTheLengthAndTheSeed) {
  std::string bytes(1 << 20, 'a');
  const Digest base = digest_of(bytes, 7);
  EXPECT_EQ(digest_of(bytes, 7), base);
  EXPECT_NE(digest_of(bytes, 8), base);
  bytes[bytes.size() / 2] = 'b';
  EXPECT_NE(digest_of(bytes, 7), base);
  bytes[bytes.size() / 2] = 'a';
  bytes.push_back('\0');
  EXPECT_NE(digest_of(bytes, 7), base);
  EXPECT_NE(digest_seed("quality=75"), digest_seed("quality=80"));
}

}  // namespace
}  // namespace varnhold::image
