// Address blocks as written in the configuration, and who may read the observability endpoints.

#include "observe/access.hpp"

#include <gtest/gtest.h>

namespace varnhold::observe {
namespace {

TEST(Cidr, ParsesBlocksOfBothFamiliesAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool valid;
    bool v4 = true;
    unsigned prefix = 0;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, true, 8},
      {"0.0.0.0/0", true, true, 0},
      {"192.168.1.7", true, true, 32},  // one address
      {"192.168.1.7/32", true, true, 32},
      {"::1/128", true, false, 128},
      {"fd00::/8", true, false, 8},
      {"::/0", true, false, 0},
      {"2001:db8::1", true, false, 128},
      {"::ffff:10.0.0.0/104", true, true, 8},  // an IPv4-mapped block is the IPv4 block
      {"::ffff:0:0/96", true, true, 0},
      {"10.0.0.0/33", false},
      {"::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/8/8", false},
      {"10.0.0.0/-1", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/0008", false},
      {"10.0.0/8", false},
      {"10.0.0.256/8", false},
      {" 10.0.0.0/8", false},
      {"fe80::1%eth0/64", false},
      {"localhost", false},
      {"", false},
      {"/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto block = parse_cidr(c.text);
    // A mismatch ends the test here, so the block is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(block.has_value(), c.valid);
    if (!block) continue;
    EXPECT_EQ(block->v4, c.v4);
    EXPECT_EQ(block->prefix_length, c.prefix);
  }
  // Host bits past the prefix are cleared, so the block is the network the address is in.
  EXPECT_EQ(parse_cidr("192.168.1.7/24"), parse_cidr("192.168.1.0/24"));
  // A prefix inside a byte: /9 keeps the top bit of the second octet, so 255 becomes 128.
  EXPECT_EQ(parse_cidr("10.255.3.4/9"), parse_cidr("10.128.0.0/9"));
  // Bit 17 is the top bit of 3456, which is 0, so that whole group clears.
  EXPECT_EQ(parse_cidr("fd12:3456::1/17"), parse_cidr("fd12:0::/17"));
  // Both have the same network bits; the prefix length alone must make them differ.
  EXPECT_NE(parse_cidr("10.0.0.0/8"), parse_cidr("10.0.0.0/9"));
}

// A text that does not parse makes value() throw, so a mistyped block fails the test instead of
// quietly shortening the list.
std::vector<Cidr> blocks(std::initializer_list<const char*> texts) {
  std::vector<Cidr> out;
  for (const char* text : texts) out.push_back(parse_cidr(text).value());
  return out;
}

TEST(ObservabilityAccess, LoopbackAlwaysOtherPeersOnlyInsideABlock) {
  const auto none = blocks({});
  const auto lan = blocks({"10.0.0.0/8", "192.168.1.0/24", "fd00::/8", "2001:db8::5/128"});
  // Neither prefix ends on a byte boundary. The /12 fixes the upper four bits of the second octet,
  // so 16 to 31 are inside and 15 and 32 are outside. The /33 needs the top bit of the third group
  // set: ffff is inside, 7fff is not.
  const auto odd_prefix = blocks({"172.16.0.0/12", "2001:db8:8000::/33"});
  struct Case {
    const char* peer;
    // Points at one of the lists above, which must outlive the table.
    const std::vector<Cidr>* allow;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", &none, true},
      {"127.255.0.9", &none, true},
      {"::1", &none, true},
      {"::ffff:127.0.0.1", &none, true},
      {"::ffff:127.3.2.1", &none, true},
      {"10.1.2.3", &none, false},
      {"::2", &none, false},
      {"0.0.0.0", &none, false},
      {"10.1.2.3", &lan, true},
      {"::ffff:10.1.2.3", &lan, true},  // IPv4 peer on a dual-stack socket
      {"11.1.2.3", &lan, false},
      {"192.168.1.255", &lan, true},
      {"192.168.2.1", &lan, false},
      {"fd12::1", &lan, true},
      {"fe80::1", &lan, false},
      {"2001:db8::5", &lan, true},
      {"2001:db8::6", &lan, false},
      {"::a01:203", &lan, false},  // IPv4-compatible form is IPv6, not 10.1.2.3
      {"172.16.0.1", &odd_prefix, true},
      {"172.31.255.255", &odd_prefix, true},
      {"172.32.0.0", &odd_prefix, false},
      {"172.15.255.255", &odd_prefix, false},
      {"2001:db8:ffff::1", &odd_prefix, true},
      {"2001:db8:7fff::1", &odd_prefix, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(observability_allowed(boost::asio::ip::make_address(c.peer), *c.allow), c.allowed);
  }
}

TEST(ObservabilityAccess, BlocksHoldOnlyTheirOwnFamily) {
  // "Everything" in one family says nothing about the other.
  EXPECT_FALSE(observability_allowed(boost::asio::ip::make_address("10.0.0.1"), blocks({"::/0"})));
  EXPECT_FALSE(observability_allowed(boost::asio::ip::make_address("fd00::1"), blocks({"0.0.0.0/0"})));
  // A mapped peer is matched as the IPv4 address it carries, so the IPv4 catch-all covers it.
  EXPECT_TRUE(observability_allowed(boost::asio::ip::make_address("::ffff:8.8.8.8"), blocks({"0.0.0.0/0"})));
  // The same rule on the block's side: 96 - 96 leaves an IPv4 prefix of 0.
  EXPECT_TRUE(observability_allowed(boost::asio::ip::make_address("8.8.8.8"), blocks({"::ffff:0:0/96"})));
}

}  // namespace
}  // namespace varnhold::observe
