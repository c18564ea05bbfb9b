/*
 * Feeds Recorder an answer in chunks and checks when take hands it back, byte for byte. A streamed
 * answer counts as complete only after the closing event of its door, so one that was cut short or
 * failed is not kept. Any answer that outgrows the size limit is given up for good.
 */
#include "cache/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::cache {
namespace {

TEST(Recorder, KnowsWhenAStreamEndedNormally) {
  struct Case {
    Door door;
    std::vector<std::string> chunks;
    bool ended;
  };
  // Chunks may split a line anywhere, so the end has to be recognised across them. The marker
  // counts only on a data line finished by a newline: an event line alone is not enough, nor is
  // the same word inside some other string of the JSON.
  const Case cases[] = {
      {Door::chat, {"data: {\"choices\":[]}\n\n", "data: [DO", "NE]\n\n"}, true},
      {Door::chat, {"data: {\"choices\":[]}\r\n\r\ndata:[DONE]\r\n"}, true},
      {Door::chat, {"data: {\"choices\":[]}\n\n"}, false},                      // cut short
      {Door::chat, {"data: {\"choices\":[]}\n\ndata: [DONE]"}, false},          // last line unfinished
      {Door::chat, {"data: {\"content\":\"data: [DONE]\"}\n\n"}, false},         // inside a string
      {Door::responses,
       {"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        "event: response.completed\ndata: {\"type\":\"response.com", "pleted\",\"response\":{}}\n\n"},
       true},
      {Door::responses, {"event: response.completed\n"}, false},  // its data never came
      {Door::responses, {"data: {\"type\":\"response.failed\",\"note\":\"response.completed\"}\n\n"}, false},
      {Door::messages,
       {"event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
       true},
      {Door::messages, {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                        "\"text_delta\",\"text\":\"message_stop\"}}\n\n"},
       false},
      {Door::messages, {"event: error\ndata: {\"type\":\"error\"}\n\n"}, false},
  };
  for (const auto& c : cases) {
    // The limit of 1 MiB is far above these inputs, so the ending alone decides.
    Recorder r(c.door, true, 1 << 20);
    std::string all;
    for (const auto& chunk : c.chunks) {
      r.add(chunk);
      all += chunk;
    }
    EXPECT_EQ(r.ended(), c.ended) << all;
    const auto taken = r.take();
    EXPECT_EQ(taken.has_value(), c.ended) << all;
    if (taken) {
      EXPECT_EQ(*taken, all);
    }
  }
}

TEST(Recorder, GivesUpPastTheLimit) {
  // The second argument marks a non-stream answer, which needs no closing event before take.
  Recorder whole(Door::embeddings, false, 10);
  whole.add("0123456789");
  EXPECT_EQ(whole.take(), "0123456789");  // exactly the limit is kept

  Recorder over(Door::chat, false, 10);
  over.add("01234");
  // 5 + 6 = 11 bytes pass the limit of 10. What was held is dropped, and the later add must not
  // start a fresh recording that would hold only the tail.
  over.add("567890");
  EXPECT_TRUE(over.over_limit());
  EXPECT_EQ(over.size(), 0u);
  over.add("x");
  EXPECT_FALSE(over.take());

  Recorder stream(Door::chat, true, 16);
  // These 15 bytes still fit into 16; the closing event takes the total to 29.
  stream.add("data: {\"a\":1}\n\n");
  stream.add("data: [DONE]\n\n");  // the end comes, but past the limit
  EXPECT_FALSE(stream.take());
}

}  // namespace
}  // namespace varnhold::cache
