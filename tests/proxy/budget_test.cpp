/*
 * Pins how a conversation is cut to a local model's budget and how that budget follows from the
 * context size. A budget of N allows 2 x N size units; a turn costs its text bytes plus 200, and
 * images add units only when a price is given. System and developer messages are taken first, then
 * turns from the newest backwards until one does not fit. What remains must start at a user
 * message no later than the question, or nothing is kept. The table cases and the single tests
 * both go through truncate_for_local, which finds the question before it cuts.
 */
#include "proxy/budget.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "config/config.hpp"
#include "wire/question.hpp"

namespace varnhold::proxy {
namespace {

using wire::ChatMessage;
using wire::ContentPart;
using wire::MessageRole;

// The fill letter differs by role in the helpers below, so a mix-up of messages shows in the
// content as well as in the role.
ChatMessage message(MessageRole role, std::size_t bytes, char fill = 'x') {
  return ChatMessage{role, std::string(bytes, fill), {}, {}, {}};
}
ChatMessage user(std::size_t bytes) {
  return message(MessageRole::User, bytes, 'u');
}
ChatMessage assistant(std::size_t bytes) {
  return message(MessageRole::Assistant, bytes, 'a');
}
ChatMessage tool(std::size_t bytes) {
  return message(MessageRole::Tool, bytes, 't');
}
ChatMessage system(std::size_t bytes) {
  return message(MessageRole::System, bytes, 's');
}
ChatMessage developer(std::size_t bytes) {
  return message(MessageRole::Developer, bytes, 'd');
}

ChatMessage said(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}}; }
// An assistant turn with no content, only one tool call. Give result() the same id to form a pair.
ChatMessage calls(std::string id) {
  ChatMessage m{MessageRole::Assistant, wire::MessageContent::none(), {}, {}, {}};
  m.tool_calls = std::vector<wire::ToolCall>{wire::ToolCall{std::move(id), "function", {"ls", "{}"}}};
  return m;
}
ChatMessage result(std::string id, std::size_t bytes) {
  ChatMessage m = tool(bytes);
  m.tool_call_id = std::move(id);
  return m;
}

// The cut as the planner asks it: the question found with the default scaffolding tags.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t budget,
                                            std::uint64_t image_units = 0) {
  // The index refers to the uncut list, so the question has to be found before the cut and on the
  // same messages.
  const auto question = wire::find_question(messages, config::default_ignore_tags());
  Cut cut = cut_for_local(messages, BudgetRules{budget, 0, image_units, question.index});
  // Runs for every case that uses this helper: an empty result and a cut that does not fit must
  // mean the same thing.
  EXPECT_EQ(cut.fits, !cut.kept.empty());
  return cut.kept;
}

struct Case {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t budget;
  std::vector<std::size_t> kept;  // indices into messages, in result order; empty: nothing fits
};

class TruncateTest : public testing::TestWithParam<Case> {};

TEST_P(TruncateTest, KeepsSystemMessagesAndTheNewestTurnsFromTheQuestionOn) {
  const Case& c = GetParam();
  std::vector<ChatMessage> expected;
  // Follows the order of the indices, not of the conversation, so {1, 3, 0, 2, 4} also demands
  // that the two system messages come first.
  for (const std::size_t index : c.kept) expected.push_back(c.messages[index]);
  const std::vector<ChatMessage> before = c.messages;
  EXPECT_EQ(truncate_for_local(c.messages, c.budget), expected);
  EXPECT_EQ(c.messages, before);
}

// DropsToFirstUser: 450 gives 900 units and each message costs 210, so four fit (840) and the
// fifth does not (1050). The run starts at the assistant message 1 and moves on to the user
// message 3, leaving {3, 4}. WalkStopsAtFirstMisfit: after 300 of 1000 units the 5200 of the
// assistant message do not fit, and the older message is not tried although it would.
// ReminderIsNotTheQuestion: 241 + 210 = 451 of 460 units are used, the real question needs 211
// more, and the reminder cannot stand in for it.
const Case kCases[] = {
    {"ExactlyFits", {user(12088)}, 6144, {0}},
    {"OneByteOver", {user(12089)}, 6144, {}},
    // A system prompt alone answers no question: nothing fits.
    {"HugeSystemLeavesNoRoom", {system(20000), user(1)}, 6144, {}},
    {"SystemFirstWhereverItStands",
     {user(10), system(5), assistant(10), system(7), user(10)},
     6144,
     {1, 3, 0, 2, 4}},
    {"DeveloperCountsAsSystem",
     {user(10), developer(5), assistant(10), system(7), user(10)},
     6144,
     {1, 3, 0, 2, 4}},
    {"KeptPartWithoutUserMessage", {system(10), user(1000), assistant(10), tool(10)}, 300, {}},
    {"OnlyAssistantAndToolFitFromTheEnd", {user(1000), calls("c1"), result("c1", 10)}, 300, {}},
    {"WalkStopsAtFirstMisfit", {user(100), assistant(5000), user(100)}, 500, {2}},
    {"DropsToFirstUser", {user(10), assistant(10), tool(10), user(10), assistant(10)}, 450, {3, 4}},
    {"EverythingFits", {system(10), user(10), assistant(10), user(10)}, 6144, {0, 1, 2, 3}},
    {"Empty", {}, 6144, {}},
    {"ZeroBudget", {user(0)}, 0, {}},
    {"ZeroBudgetKeepsNothing", {system(0), user(0)}, 0, {}},
    // An agent turn that only returns tool results works on the task of the user message before it.
    {"ToolLoopKeepsTheTask",
     {system(10), said(MessageRole::User, "list the files"), calls("c1"), result("c1", 100), calls("c2"),
      result("c2", 100)},
     6144,
     {0, 1, 2, 3, 4, 5}},
    {"ToolLoopOverBudgetHasNoQuestion",
     {said(MessageRole::User, "list the files"), calls("c1"), result("c1", 1000), calls("c2"), result("c2", 10)},
     400,
     {}},
    // Scaffolding alone is no question: the user's words are in the older message.
    {"ReminderIsNotTheQuestion",
     {said(MessageRole::User, "fix the bug"), assistant(10),
      said(MessageRole::User, "<system-reminder>use ls</system-reminder>")},
     230,
     {}},
    // A tool result is never kept without its call: the run moves on to a later user message,
    // and none is left before the question.
    {"ResultWithoutItsCall",
     {user(10), calls("c1"), said(MessageRole::User, "and now?"), result("c1", 10)},
     6144,
     {0, 1, 2, 3}},
    {"ResultWithoutItsCallOverBudget",
     {user(10), calls("c1"), said(MessageRole::User, "and now?"), result("c1", 10)},
     250,
     {}},
    // The system size counts against the budget: 2*300 - 100 = 500 leaves room for 1 message of 300.
    {"SystemSizeReducesRoom", {system(100), user(100), user(100)}, 300, {0, 2}},
    {"HugeBudgetDoesNotOverflow",
     {system(10), user(10), assistant(10)},
     std::numeric_limits<std::uint64_t>::max(),
     {0, 1, 2}},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TruncateTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Truncate, ImagesCostTheirUnitsWhenGiven) {
  const ContentPart image = ContentPart::make_image(wire::ImageUrl{"data:image/png;base64,AAAA", std::nullopt});
  const std::vector<ChatMessage> messages = {
      ChatMessage{MessageRole::User, std::vector<ContentPart>{ContentPart::make_text("look"), image, image}, {}, {}, {}}};
  // 4 text bytes + 200 + 2 images x 768 units x 2 = 3276 size units: a budget of 1638 units.
  EXPECT_EQ(truncate_for_local(messages, 1638, 768), messages);
  // One unit less gives 3274 size units, 2 short of the 3276 needed.
  EXPECT_TRUE(truncate_for_local(messages, 1637, 768).empty());
  // With a price of 0 the images are free: 4 + 200 = 204 = 2 x 102.
  EXPECT_EQ(truncate_for_local(messages, 102, 0), messages);
}

TEST(Truncate, MultiPartContentCountsOnlyItsText) {
  // Neither the 5000 bytes of the URL nor the detail setting may count as text.
  const ContentPart image = ContentPart::make_image(wire::ImageUrl{std::string(5000, 'i'), "high"});
  // An image-only message costs exactly 200: two of them fill a budget of 200 (size budget 400) exactly.
  const std::vector<ChatMessage> images = {
      ChatMessage{MessageRole::User, std::vector<ContentPart>{image}, {}, {}, {}},
      ChatMessage{MessageRole::User, std::vector<ContentPart>{image, image}, {}, {}, {}}};
  EXPECT_EQ(truncate_for_local(images, 200), images);
  // 398 units hold one message of 200 but not two, so only the newest stays.
  EXPECT_EQ(truncate_for_local(images, 199).size(), 1u);
  // Two text parts of 50 bytes cost 50 + 1 + 50 + 200 = 301.
  const std::vector<ChatMessage> joined = {
      ChatMessage{MessageRole::User,
                  std::vector<ContentPart>{ContentPart::make_text(std::string(50, 'a')), image,
                                           ContentPart::make_text(std::string(50, 'b'))},
                  {},
                  {},
                  {}}};
  // 151 gives 302 units for a cost of 301; 150 gives 300 and is one short. The extra 1 stands
  // between the two texts, and the image between them adds nothing.
  EXPECT_EQ(truncate_for_local(joined, 151), joined);
  EXPECT_TRUE(truncate_for_local(joined, 150).empty());
}

TEST(Truncate, CopiesCarryEveryField) {
  // Sets the optional fields as well, so that a copy built from role and content alone would not
  // equal the original.
  ChatMessage full{MessageRole::User, "hi", "name", "call-1",
                   std::vector<wire::ToolCall>{wire::ToolCall{"id", "function", {"f", "{}"}}}};
  const std::vector<ChatMessage> messages = {full};
  EXPECT_EQ(truncate_for_local(messages, 6144), messages);
}

// The largest values are there because multiplying by 3 first would wrap around in 64 bits. Small
// ones pin the rounding: 5 x 3 / 4 = 3.75 gives 3, and 7 x 3 / 4 = 5.25 gives 5.
TEST(LocalBudget, ThreeQuartersRoundedDownForEveryValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {8192, 6144},
      {0, 0},
      {1, 0},
      {2, 1},
      {3, 2},
      {4, 3},
      {5, 3},
      {7, 5},
      {kMax, 13835058055282163711ull},      // (2^64 - 1) * 3 / 4 = 3 * 2^62 - 1 (rounded down)
      {kMax - 3, 13835058055282163709ull},  // 2^64 - 4 = 4 * (2^62 - 1): three quarters exactly
      {1ull << 63, 3ull << 61},
  };
  for (const auto& [max_context, budget] : cases) {
    EXPECT_EQ(local_budget(max_context), budget) << max_context;
    // Below 2^62 the product with 3 stays under 2^64, so the plain formula can serve as a second
    // check; for larger inputs only the table's values hold.
    if (max_context < (1ull << 62)) {
      EXPECT_EQ(local_budget(max_context), max_context * 3 / 4);
    }
  }
}

}  // namespace
}  // namespace varnhold::proxy
