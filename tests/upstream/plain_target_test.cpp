// Plain http:// URLs are split without libcurl when nothing in them could be read two ways;
// every such split must be the one libcurl gives, and every other URL is left to libcurl.

#include <gtest/gtest.h>

#include <string>

#include "upstream/request_check.hpp"

namespace varnhold::upstream::detail {
namespace {

TEST(PlainTarget, SimpleUrlsSplitAsLibcurlSplitsThem) {
  for (const std::string url : {
           "http://127.0.0.1:8081/v1/chat/completions",
           "http://localhost:8081/v1",
           "http://localhost/v1",
           "http://localhost:80/v1",
           "http://model-box.lan:65535",
           "http://10.0.0.7:9000/v1/files?purpose=batch&limit=2",
           "http://h1.example/a%2Fb/c;x=1/@:~!$&'()*+,=?q=1?x/y",
           "http://svc?only=query",
       }) {
    SCOPED_TRACE(url);
    const auto simple = simple_plain_target(url);
    ASSERT_TRUE(simple.has_value());
    const auto by_libcurl = curl_plain_target(url);
    ASSERT_TRUE(by_libcurl.has_value());
    EXPECT_EQ(*simple, *by_libcurl);
    EXPECT_EQ(plain_target(url), simple);
  }
}

TEST(PlainTarget, AnythingAParserCouldRewriteIsLeftToLibcurl) {
  for (const std::string url : {
           "https://api.example/v1",               // not plain http
           "HTTP://localhost/v1",                  // scheme case
           "http://user:pw@localhost/v1",          // user information
           "http://LocalHost/v1",                  // host case
           "http://127.1/v1",                      // shorthand address
           "http://[::1]:8081/v1",                 // IPv6 literal
           "http://localhost./v1",                 // trailing dot
           "http://localhost:08081/v1",            // port with a leading zero
           "http://localhost:/v1",                 // empty port
           "http://localhost:0/v1",                // port zero
           "http://localhost/a/../b",              // dot segments
           "http://localhost/./b",
           "http://localhost/a b",                 // characters libcurl encodes
           "http://localhost/v1#part",             // fragment
           "http://localhost/%zz",                 // broken escape
           "not a url",
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(simple_plain_target(url).has_value());
  }
  // libcurl still takes those it can: the IPv6 literal goes to the plain engine as before.
  const auto ipv6 = plain_target("http://[::1]:8081/v1");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->host, "::1");
  EXPECT_EQ(ipv6->host_field, "[::1]:8081");
}

}  // namespace
}  // namespace varnhold::upstream::detail
