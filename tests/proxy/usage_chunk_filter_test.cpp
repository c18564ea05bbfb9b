// The usage-only chunk left out of a relayed stream, at every split of the stream.
#include "proxy/usage_chunk_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::proxy {
namespace {

const std::string kContent = "data: {\"id\":\"a\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n";
const std::string kUsageOnly =
    "data: {\"id\":\"a\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";
const std::string kUsageWithChoice =
    "data: {\"id\":\"a\",\"choices\":[{\"index\":0,\"delta\":{}}],\"usage\":{\"prompt_tokens\":7}}\n\n";
const std::string kDone = "data: [DONE]\n\n";

// Feeds `stream` cut at `cuts` and returns everything relayed.
std::string relay(const std::string& stream, const std::vector<std::size_t>& cuts) {
  UsageChunkFilter filter;
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += filter.feed(stream.substr(from, cut - from));
    from = cut;
  }
  out += filter.feed(stream.substr(from));
  return out + filter.finish();
}

TEST(UsageChunkFilterTest, OnlyTheUsageOnlyEventIsLeftOutAtEverySplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::string relayed;
  };
  const std::string crlf_usage =
      ": keep-alive\r\ndata: {\"choices\":[],\r\ndata: \"usage\":{\"prompt_tokens\":1}}\r\n\r\n";
  const Case cases[] = {
      {"openai order", kContent + kUsageOnly + kDone, kContent + kDone},
      {"crlf, comment and split data lines", kContent + crlf_usage + kDone, kContent + kDone},
      {"usage beside a choice is relayed", kContent + kUsageWithChoice + kDone, kContent + kUsageWithChoice + kDone},
      {"usage not an object", "data: {\"choices\":[],\"usage\":null}\n\n", "data: {\"choices\":[],\"usage\":null}\n\n"},
      {"other event kinds", "event: x\ndata: {\"choices\":[],\"usage\":{}}\n\n",
       "event: x\ndata: {\"choices\":[],\"usage\":{}}\n\n"},
      {"stray blank lines", "\n" + kContent + "\n" + kUsageOnly, "\n" + kContent + "\n"},
      {"unfinished last event", kContent + "data: {\"choices\":[],", kContent + "data: {\"choices\":[],"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay(c.stream, {}), c.relayed);
    for (std::size_t i = 0; i <= c.stream.size(); ++i) {
      ASSERT_EQ(relay(c.stream, {i}), c.relayed) << "cut at " << i;
      for (std::size_t j = i; j <= c.stream.size(); j += 7) ASSERT_EQ(relay(c.stream, {i, j}), c.relayed);
    }
  }
}

TEST(UsageChunkFilterTest, NothingElseIsHeldBack) {
  UsageChunkFilter filter;
  // Whole events come back as they are, at once.
  EXPECT_EQ(filter.feed(kContent), kContent);
  // A content event cut in two: its first half passes as soon as it shows a choice.
  const std::string first = kContent.substr(0, kContent.find("\"delta\""));
  EXPECT_EQ(filter.feed(first), first);
  EXPECT_EQ(filter.feed(kContent.substr(first.size())), kContent.substr(first.size()));
  // An event that could still be the usage chunk waits for its end...
  EXPECT_EQ(filter.feed("data: {\"id\":\"a\","), "");
  EXPECT_EQ(filter.feed("\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\n"), "");
  // ...but never beyond 64 KiB: a longer one is relayed as it comes, to its end.
  const std::string big = "data: {\"pad\":\"" + std::string(UsageChunkFilter::kMaxHeld, 'x');
  EXPECT_EQ(filter.feed(big), big);
  EXPECT_EQ(filter.feed("\",\"choices\":[],\"usage\":{}}\n\n"), "\",\"choices\":[],\"usage\":{}}\n\n");
  EXPECT_EQ(filter.finish(), "");
}

}  // namespace
}  // namespace varnhold::proxy
