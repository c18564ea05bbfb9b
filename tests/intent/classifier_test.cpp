/*
 * Checks how the fast classifier turns a chat into an intent, and how the name lookup and
 * lower-casing behave. The table cases go through one parameterised test that compares intent,
 * confidence and reasoning, so they fix both the winning keyword group and which message is
 * searched. A second test walks the real keyword list and expects each keyword to select its own
 * group unless another keyword gets in first. The last tests pin the name round trip, the Unicode
 * lower-casing and the agreement between the intent names and the configuration's copy.
 */
#include "intent/classifier.hpp"
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "intent/keyword_groups.hpp"
#include "intent/lower_case.hpp"

namespace varnhold::intent {
namespace {

using wire::ChatMessage;
using wire::ContentPart;
using wire::MessageContent;
using wire::MessageRole;

// The braces after the content leave the remaining message fields empty, so a case varies only
// role and content.
ChatMessage user(MessageContent content) {
  return ChatMessage{MessageRole::User, std::move(content), {}, {}, {}};
}
ChatMessage assistant(std::string text) {
  return ChatMessage{MessageRole::Assistant, std::move(text), {}, {}, {}};
}
ChatMessage system(std::string text) {
  return ChatMessage{MessageRole::System, std::move(text), {}, {}, {}};
}
// An empty list still makes list content, which EmptyPartsList needs: it is a different input from
// the empty string in EmptyLastUserMessage, yet both are expected to count as no user message.
MessageContent parts(std::vector<ContentPart> list) {
  return MessageContent(std::move(list));
}
ContentPart text(std::string t) {
  return ContentPart::make_text(std::move(t));
}
// The URL spells out error words on purpose. If image URLs were searched as text,
// OnlyImagePartsMatchNothing would stop giving UNKNOWN at 0.3.
ContentPart image() {
  return ContentPart::make_image(wire::ImageUrl{"data:image/png;base64,ERRORBUG", std::nullopt});
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, as GoogleTest requires.
struct Case {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  const char* reasoning;
};

constexpr const char* kShell = "Matched shell-related keywords";
// This result and the next share UNKNOWN and 0.3, so only the reasoning shows whether there was
// nothing to search or a search without a hit.
constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

class ClassifyTest : public testing::TestWithParam<Case> {};

TEST_P(ClassifyTest, GivesTheFirstMatchingGroup) {
  const Case& c = GetParam();
  const IntentClassification result = FastClassifier::classify_fast(c.messages);
  // Comparing names instead of enum values makes a failure print readable text.
  EXPECT_EQ(intent_name(result.intent), intent_name(c.intent));
  // The comparison is exact, which works only while the classifier returns the group's constant
  // unchanged; any arithmetic on it could break equality.
  EXPECT_EQ(result.confidence, c.confidence);
  EXPECT_EQ(result.reasoning, c.reasoning);
  EXPECT_FALSE(result.detail);
}

// Keywords match as plain substrings, blanks included. "What tools do you have" is SHELL because
// "tools " ends in "ls ", while "call ls" has no blank after "ls" and stays UNKNOWN. Text parts
// are joined with a newline, so "ex" and "plain" become "ex\nplain" and do not form "explain". An
// empty last user message is final: the search does not fall back to the earlier "explain".
const Case kCases[] = {
    {"BuildBeforeFix", {user("Fix the build")}, Intent::SHELL, 0.8f, kShell},
    {"ToolsContainsLs", {user("What tools do you have")}, Intent::SHELL, 0.8f, kShell},
    {"WhoAreYou", {user("Who are you")}, Intent::META, 0.9f, "Matched meta-question keywords"},
    {"Exception", {user("I got an exception")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
    {"ErrorInBeforeError",
     {user("there is an error in line 3")},
     Intent::SIMPLE_CODE,
     0.7f,
     "Matched simple code keywords"},
    {"RunLsWithoutBlank", {user("Run ls")}, Intent::SHELL, 0.8f, kShell},
    {"LsNeedsItsBlank", {user("call ls")}, Intent::UNKNOWN, 0.3f, kNoMatch},
    {"UpperCase", {user("LIST THE FILES")}, Intent::SHELL, 0.8f, kShell},
    {"NonAsciiUpperCase",
     {user("ÜBER: İSTANBUL EXPLAIN ΣΑΣ")},
     Intent::EXPLORATION,
     0.7f,
     "Matched exploration/understanding keywords"},
    {"KelvinSignLowerCasesToK",
     {user("CHEC\u212A it")},
     Intent::REVIEW,
     0.7f,
     "Matched review/analysis keywords"},
    {"LastUserMessageAfterAssistant",
     {user("who are you"), user("show files"), assistant("error")},
     Intent::SHELL,
     0.8f,
     kShell},
    {"EarlierUserMessagesIgnored",
     {user("who are you"), assistant("x"), user("hello")},
     Intent::UNKNOWN,
     0.3f,
     kNoMatch},
    {"EmptyLastUserMessage", {user("explain"), user("")}, Intent::UNKNOWN, 0.3f, kNoUser},
    {"NoUserMessage", {system("list the files"), assistant("run ")}, Intent::UNKNOWN, 0.3f, kNoUser},
    {"NoMessages", {}, Intent::UNKNOWN, 0.3f, kNoUser},
    {"PartsJoinedWithNewline",
     {user(parts({text("explain"), text("this")}))},
     Intent::EXPLORATION,
     0.7f,
     "Matched exploration/understanding keywords"},
    {"NoMatchAcrossParts", {user(parts({text("ex"), text("plain")}))}, Intent::UNKNOWN, 0.3f, kNoMatch},
    {"ImageBetweenPartsAddsNothing",
     {user(parts({text("scr"), image(), text("eenshot")}))},
     Intent::UNKNOWN,
     0.3f,
     kNoMatch},
    {"OnlyImagePartsMatchNothing", {user(parts({image()}))}, Intent::UNKNOWN, 0.3f, kNoMatch},
    {"EmptyPartsList", {user(parts({}))}, Intent::UNKNOWN, 0.3f, kNoUser},
    {"ImageWithoutVisionWord", {user(parts({text("hello"), image()}))}, Intent::UNKNOWN, 0.3f, kNoMatch},
    {"VisionWord",
     {user(parts({text("see attached"), image()}))},
     Intent::VISION,
     0.8f,
     "Matched vision-related keywords"},
    {"KeywordInsideWord", {user("the latest news")}, Intent::SHELL, 0.8f, kShell},  // "latest" has "test"
    {"GroupOrderBeatsTextOrder",
     {user("please review who are you")},
     Intent::META,
     0.9f,
     "Matched meta-question keywords"},
    {"Review", {user("please audit this")}, Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
    {"Architecture",
     {user("plan the migration")},
     Intent::ARCHITECTURE,
     0.7f,
     "Matched architecture/design keywords"},
    {"PlanNeedsItsBlank", {user("planet")}, Intent::UNKNOWN, 0.3f, kNoMatch},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClassifyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Classifier, EveryKeywordFindsItsOwnGroupUnlessAnEarlierKeywordIsInside) {
  // Each keyword alone, with text around it, selects its group, except where an earlier-tested keyword
  // occurs inside it (for example "how does this work" holds "how does", "find where" holds "find ").
  const auto groups = keyword_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string_view keyword : groups[g].keywords) {
      // The text around the keyword can itself complete another keyword, for example by adding a
      // blank after a final "ls". That is why the check below searches the whole message and not
      // just the keyword.
      const std::string message = "Q: " + std::string(keyword) + " .";
      const IntentClassification result = FastClassifier::classify_fast({user(message)});
      bool shadowed = false;
      for (std::size_t earlier = 0; earlier < groups.size() && !shadowed; ++earlier)
        for (const std::string_view other : groups[earlier].keywords)
          if (other != keyword && message.find(other) != std::string::npos &&
              (earlier < g || (earlier == g && &other < &keyword)))
            shadowed = true;
      // A shadowed keyword is skipped without checking which group won instead.
      if (shadowed) continue;
      EXPECT_EQ(result.intent, groups[g].intent) << keyword;
      EXPECT_EQ(result.confidence, groups[g].confidence) << keyword;
      EXPECT_EQ(result.reasoning, groups[g].reasoning) << keyword;
    }
  }
}

TEST(Classifier, IntentNamesAndTheirLookup) {
  EXPECT_EQ(intent_name(Intent::SIMPLE_CODE), "SIMPLE_CODE");
  // Going from intent to name and back must return the same intent, which also proves that no two
  // intents share a name, whatever the letter case.
  for (const Intent intent : kAllIntents) EXPECT_EQ(intent_from_name(intent_name(intent)), intent);
  EXPECT_EQ(intent_from_name("shell"), Intent::SHELL);
  EXPECT_EQ(intent_from_name("Simple_Code"), Intent::SIMPLE_CODE);
  // The lookup ignores case but not blanks: it compares the whole name and does not trim.
  EXPECT_FALSE(intent_from_name("SHELL "));
  EXPECT_FALSE(intent_from_name(""));
}

TEST(LowerCase, FullUnicodeMapping) {
  EXPECT_EQ(lower_case("\u0130STANBUL \u03A3\u0391\u03A3"), "i\u0307stanbul \u03C3\u03B1\u03C2");
  EXPECT_EQ(lower_case("ABC xyz 09"), "abc xyz 09");
  EXPECT_EQ(lower_case("\u00C9T\u00C9"), "\u00E9t\u00E9");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffB" would
  // be read as one escape.
  EXPECT_EQ(lower_case("A\xff"
                       "B"),
            "a\xff"
            "b");  // invalid bytes pass through
}

TEST(LowerCase, AsciiShortcutAgreesWithUnicodeMapping) {
  // Every ASCII byte lower-cases alike whether or not the text also holds a non-ASCII letter.
  for (int c = 1; c < 0x80; ++c) {
    // The É appended below keeps the text from being pure ASCII, so the same byte is lower-cased
    // once alone and once beside a non-ASCII letter.
    const std::string ascii(1, static_cast<char>(c));
    EXPECT_EQ(lower_case(ascii + "\u00C9"), lower_case(ascii) + "\u00E9") << c;
  }
}

}  // namespace
}  // namespace varnhold::intent

namespace varnhold::intent {
namespace {

// The configuration checks the routing lists against its own copy of the names.
TEST(IntentNamesTest, TheConfigurationKnowsEveryIntent) {
  // The sizes must agree before the loop, which indexes both arrays with one counter. Names are
  // compared by position, so a reordering fails as well as a missing name.
  ASSERT_EQ(std::size(config::kIntentNames), std::size(kAllIntents));
  for (std::size_t i = 0; i < std::size(kAllIntents); ++i)
    EXPECT_EQ(config::kIntentNames[i], intent_name(kAllIntents[i]));
}

}  // namespace
}  // namespace varnhold::intent
