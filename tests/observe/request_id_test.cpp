/*
 * Checks that request_id_for returns a client's id unchanged when it is 1 to 128 visible ASCII
 * characters, and otherwise makes one of 16 lower-case hex digits that does not repeat across
 * concurrent calls.
 */
#include "observe/request_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace varnhold::observe {
namespace {

bool generated(const std::string& id) {
  static const std::regex kShape("[0-9a-f]{16}");
  // regex_match must cover the whole string, so a longer id that merely contains 16 hex digits
  // does not count.
  return std::regex_match(id, kShape);
}

TEST(RequestId, KeepsAVisibleAsciiClientIdAndReplacesAnyOther) {
  struct Case {
    std::optional<std::string> client;
    bool kept;
  };
  const Case cases[] = {
      {"abc-123", true},
      {"x", true},
      {std::string(128, 'a'), true},
      {"!~\"{}[]<>", true},                // the ends of the visible range
      {"0123456789abcdef0123", true},
      {std::nullopt, false},
      {"", false},
      {std::string(129, 'a'), false},
      {"has space", false},
      {"tab\there", false},
      {"line\r\nbreak", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},  // non-ASCII, even valid UTF-8
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.value_or("(absent)"));
    // The view points into the row's own string, which outlives the call.
    const std::optional<std::string_view> client =
        c.client ? std::optional<std::string_view>(*c.client) : std::nullopt;
    const std::string id = request_id_for(client);
    if (c.kept) {
      EXPECT_EQ(id, *c.client);
    } else {
      EXPECT_TRUE(generated(id)) << id;
    }
  }
}

TEST(RequestId, GeneratedIdsDifferAcrossCallsAndThreads) {
  std::set<std::string> ids;
  // One list per thread, sized before the threads start, so they need no lock and the captured
  // references stay valid.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 1000; ++i) out.push_back(request_id_for(std::nullopt));
    });
  for (auto& t : threads) t.join();
  for (const auto& out : per_thread) ids.insert(out.begin(), out.end());
  // The set drops duplicates, so 4 x 1000 entries means no id came up twice.
  EXPECT_EQ(ids.size(), 4000u);
  for (const auto& id : ids) ASSERT_TRUE(generated(id)) << id;
}

}  // namespace
}  // namespace varnhold::observe
