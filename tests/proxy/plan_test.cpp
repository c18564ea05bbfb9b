// The route plan as a table: no sockets, no servers.
#include "proxy/plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace varnhold::proxy {
namespace {

// Builds a config by pasting YAML text. A non-empty routing argument replaces the default
// threshold line, so it must bring its own lines, each indented by two spaces and ended by a
// newline, or the upstreams key that follows no longer parses as a new section.
config::Config config_with(std::string_view routing = "", std::string_view extra = "") {
  // The context of 8192 gives the local budget of 12,288 bytes (8192 * 3 / 2) that the sizes in
  // these tests are built around.
  const std::string yaml = "llm:\n  model: local-m\n  max_context: 8192\nrouting:\n" +
                           (routing.empty() ? std::string("  confidence_threshold: 0.8\n") : std::string(routing)) +
                           "upstreams:\n  - {name: keyed, url: \"http://127.0.0.1:9/v1\", api_key: k, models: [m-keyed]}\n" +
                           std::string(extra);
  auto config = config::Config::from_yaml(yaml);
  // A mistake in a test's YAML fails that test with the parser's own diagnostic.
  if (!config) throw std::runtime_error(config.error().diagnostic());
  return *config;
}

std::vector<wire::ChatMessage> user_says(std::string text) {
  return {wire::ChatMessage{wire::MessageRole::User, wire::MessageContent(std::move(text)), {}, {}, {}}};
}

TEST(PlanTest, RouteDecisionTable) {
  struct Case {
    std::string routing;  // routing section lines
    std::string model;
    std::string text;
    bool streaming;
    bool bypass;
    Target target;
    std::string sent_model;
    std::string log;  // expected routing line, empty for none
  };
  const std::string big(12089, 'b');  // 12,089 + 200 > 12,288: nothing fits the budget
  // The threshold is inclusive: SHELL at 0.80 goes local with 0.8 and remote with 0.81. Rows that
  // give only fast_local_intents drop the helper's threshold line and so rely on the config's
  // default. Naming local-m goes local without a log line, even for text the classifier would send
  // remote.
  const Case cases[] = {
      {"", "gpt-x", "list the files", false, false, Target::Local, "local-m",
       "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"", "gpt-x", "list the files", true, false, Target::Local, "local-m",
       "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"", "gpt-x", "who are you", false, false, Target::Local, "local-m",
       "Fast routing (non-stream): intent=META conf=0.90 → local LLM, messages 1/1"},
      {"", "gpt-x", "please write a poem", false, false, Target::Remote, "gpt-x", ""},
      {"", "gpt-x", "there is an error in line 3", false, false, Target::Remote, "gpt-x", ""},
      {"  confidence_threshold: 0.81\n", "gpt-x", "list the files", false, false, Target::Remote, "gpt-x", ""},
      {"  fast_local_intents: []\n", "gpt-x", "who are you", false, false, Target::Remote, "gpt-x", ""},
      {"  fast_local_intents: [shell]\n", "gpt-x", "list the files", false, false, Target::Local, "local-m",
       "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"", "local-m", "please write a poem", false, false, Target::Local, "local-m", ""},
      {"", "local-m", "please write a poem", true, false, Target::Local, "local-m", ""},
      // Nothing fits: remote, with the line saying so.
      {"", "gpt-x", "list the files " + big, false, false, Target::Remote, "gpt-x",
       "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back"},
      {"", "gpt-x", "list the files " + big, true, false, Target::Remote, "gpt-x",
       "Fast routing: intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back to remote"},
      // Bypass wins for whole answers, without classifying; streams ignore it.
      {"", "gpt-x", "list the files", false, true, Target::Bypass, "gpt-x", ""},
      {"", "gpt-x", "list the files", true, true, Target::Local, "local-m",
       "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
  };
  for (const auto& c : cases) {
    // The text is cut because some rows carry more than 12,000 bytes, which would swamp a failure
    // message.
    SCOPED_TRACE(c.routing + c.model + " / " + c.text.substr(0, 40) + (c.streaming ? " stream" : "") +
                 (c.bypass ? " bypass" : ""));
    const auto config = config_with(c.routing);
    const auto messages = user_says(c.text);
    const auto plan = plan_route(config, PlanInput{c.model, messages, c.streaming, c.bypass});
    // Comparing names makes a failure show a readable target.
    EXPECT_EQ(target_name(plan.target), target_name(c.target));
    EXPECT_EQ(plan.model, c.sent_model);
    // The whole line is compared, since wording differs by mode: streams lack "(non-stream)" and
    // their overflow line ends in "to remote". A missing line and an empty one count as equal
    // here.
    EXPECT_EQ(plan.log_line.value_or(""), c.log);
    // A bypass plan leaves for an upstream just as a remote one does, so it must carry one too.
    EXPECT_EQ(plan.upstream.has_value(), c.target != Target::Local);
    // The intent is missing only when a whole answer is bypassed. It is set even if the client
    // names the local model, where it does not decide the route.
    EXPECT_EQ(plan.intent.has_value(), !c.bypass || c.streaming);
    // Local answers, whole or streamed, fall back on a context overflow.
    EXPECT_EQ(plan.overflow_fallback, c.target == Target::Local);
  }
}

// The routing lists: first match wins, in the documented order.
TEST(PlanTest, RoutingListsTable) {
  // Here overflow_fallback has its own column because it no longer follows from the target: a
  // local-only plan is Local but must not fall back to a remote.
  struct Case {
    std::string routing;
    std::string model;
    std::string text;
    bool streaming;
    bool bypass;
    Target target;
    bool refused;
    bool overflow_fallback;
  };
  const std::string big(12089, 'b');  // nothing fits the budget
  // A bypass is granted only after the local-only list has been checked: with [debug] listed, the
  // exception text stays local while the poem is bypassed. With a threshold of 0.95, SHELL at 0.80
  // counts as uncertain and goes local when uncertain_fallback_to_remote is false. An uncertain
  // message too big for the budget goes remote, whereas a local-only one is refused.
  const Case cases[] = {
      // local-only: whatever the confidence, never remote, bypass included
      {"  local_only_intents: [debug]\n", "gpt-x", "it throws an exception", false, false, Target::Local, false, false},
      {"  local_only_intents: [DEBUG]\n", "gpt-x", "it throws an exception", true, false, Target::Local, false, false},
      {"  local_only_intents: [debug]\n", "gpt-x", "it throws an exception", false, true, Target::Local, false, false},
      {"  local_only_intents: [debug]\n", "gpt-x", "it throws an exception " + big, false, false, Target::Local, true, false},
      {"  local_only_intents: [debug]\n", "gpt-x", "please write a poem", false, true, Target::Bypass, false, false},
      // remote-only beats fast-local, but not the client naming the local model
      {"  remote_only_intents: [shell]\n", "gpt-x", "list the files", false, false, Target::Remote, false, false},
      {"  remote_only_intents: [shell]\n", "local-m", "list the files", true, false, Target::Local, false, true},
      // uncertain ones go local when they fit, once asked to
      {"  uncertain_fallback_to_remote: false\n", "gpt-x", "please write a poem", false, false, Target::Local, false, true},
      {"  uncertain_fallback_to_remote: false\n  confidence_threshold: 0.95\n", "gpt-x", "list the files", true, false,
       Target::Local, false, true},
      {"  uncertain_fallback_to_remote: false\n", "gpt-x", "please write a poem " + big, false, false, Target::Remote,
       false, false},
      {"  uncertain_fallback_to_remote: false\n", "gpt-x", "there is an error in line 3", false, false, Target::Remote,
       false, false},
      {"  uncertain_fallback_to_remote: false\n  remote_only_intents: [unknown]\n", "gpt-x", "please write a poem",
       false, false, Target::Remote, false, false},
      // defaults: as before
      {"", "gpt-x", "please write a poem", false, false, Target::Remote, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing + c.model + " / " + c.text.substr(0, 30) + (c.streaming ? " stream" : "") +
                 (c.bypass ? " bypass" : ""));
    const auto config = config_with(c.routing);
    const auto messages = user_says(c.text);
    const auto plan = plan_route(config, PlanInput{c.model, messages, c.streaming, c.bypass});
    EXPECT_EQ(plan.refusal.has_value(), c.refused);
    // A refused plan goes nowhere, so the target in its row is not compared.
    if (!c.refused) EXPECT_EQ(target_name(plan.target), target_name(c.target));
    EXPECT_EQ(plan.overflow_fallback, c.overflow_fallback);
  }
}

// Tool definitions sent with a request count as system text of the budget: what fits without
// them may not fit with them.
TEST(PlanTest, ExtraSystemBytesCountAgainstTheBudget) {
  const auto config = config_with();
  const auto messages = user_says("list the files");  // 14 bytes + 200 of a budget of 12,288
  // 12288 - 214 = 12,074 extra bytes fill the budget exactly, and an exact fit is still local.
  // System text is counted by its bytes alone, without the 200 added for the user message.
  PlanInput input{"gpt-x", messages, false, false, 12288 - 214};
  auto plan = plan_route(config, input);
  EXPECT_EQ(plan.target, Target::Local);
  EXPECT_TRUE(plan.overflow_fallback);
  // One byte more makes 12,289 against 12,288. The message itself is unchanged, so the switch to
  // remote comes from the extra bytes alone.
  input.extra_system_bytes += 1;
  plan = plan_route(config, input);
  EXPECT_EQ(plan.target, Target::Remote);
  EXPECT_EQ(plan.log_line.value_or(""),
            "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back");

  const auto local_only = config_with("  local_only_intents: [shell]\n");
  // Back to zero so that the request fits; otherwise this local-only plan would be over budget and
  // the flag would not be tested on a plan that can be sent.
  input.extra_system_bytes = 0;
  EXPECT_FALSE(plan_route(local_only, input).overflow_fallback);  // never remote
}

TEST(PlanTest, LocalPlanKeepsSystemAndNewestTurnsOnly) {
  const auto config = config_with();
  std::vector<wire::ChatMessage> messages{
      {wire::MessageRole::System, wire::MessageContent("sys"), {}, {}, {}},
      {wire::MessageRole::User, wire::MessageContent(std::string(20000, 'a')), {}, {}, {}},
      {wire::MessageRole::Assistant, wire::MessageContent("ok"), {}, {}, {}},
      {wire::MessageRole::User, wire::MessageContent("list the files"), {}, {}, {}},
  };
  const auto plan = plan_route(config, PlanInput{"gpt-x", messages, false, false});
  ASSERT_EQ(plan.target, Target::Local);
  ASSERT_TRUE(plan.kept.has_value());
  // The 20,000-byte turn cannot fit, and the "ok" before the last question goes with it, although
  // 3 + 202 + 214 = 419 bytes would fit. The system message is kept despite being the oldest.
  ASSERT_EQ(plan.kept->size(), 2u);
  EXPECT_EQ((*plan.kept)[0].content.text(), "sys");
  EXPECT_EQ((*plan.kept)[1].content.text(), "list the files");
  // Naming the local model sends everything as received.
  const auto direct = plan_route(config, PlanInput{"local-m", messages, false, false});
  // An absent list means no selection was made, which differs from a list holding every message.
  // The oversized turn neither trims nor refuses this plan.
  EXPECT_FALSE(direct.kept.has_value());
}

TEST(PlanTest, RemotePlansCarryTheUpstreamOfTheModel) {
  const auto config = config_with();
  // A text that the classifier does not send local, so that the plan for m-keyed reaches the
  // choice of upstream.
  const auto messages = user_says("please write a poem");
  const auto listed = plan_route(config, PlanInput{"m-keyed", messages, false, false});
  ASSERT_TRUE(listed.upstream.has_value());
  EXPECT_EQ(listed.upstream->url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(listed.upstream->api_key, "k");
  // No upstream lists gpt-x, so it takes the server's default URL. This is also a bypass plan,
  // which shows that both kinds of outgoing plan look up the upstream by model.
  const auto other = plan_route(config, PlanInput{"gpt-x", messages, false, true});
  ASSERT_TRUE(other.upstream.has_value());
  EXPECT_EQ(other.upstream->url, config.server.upstream_url);
  // The key belongs to the upstream that lists the model and must not travel to the default one.
  EXPECT_FALSE(other.upstream->api_key.has_value());
}

TEST(PlanTest, FastLocalEligibility) {
  config::RoutingConfig routing;  // SHELL, META at 0.8
  // Equal to the threshold is enough; 0.79 on the next line is not.
  EXPECT_TRUE(fast_local_eligible(routing, "SHELL", 0.8f));
  EXPECT_FALSE(fast_local_eligible(routing, "SHELL", 0.79f));
  EXPECT_FALSE(fast_local_eligible(routing, "DEBUG", 0.9f));
  // Every ordered comparison with NaN is false, so the check has to be of the form "confidence >=
  // threshold". Turned round to reject when "confidence < threshold", it would let NaN through.
  EXPECT_FALSE(fast_local_eligible(routing, "SHELL", std::numeric_limits<float>::quiet_NaN()));
  // Configured intents match whatever their case, while the classifier's own names are upper case.
  routing.fast_local_intents = {"shell"};
  EXPECT_TRUE(fast_local_eligible(routing, "SHELL", 0.8f));
  // An empty list switches the fast path off, even at full confidence.
  routing.fast_local_intents.clear();
  EXPECT_FALSE(fast_local_eligible(routing, "SHELL", 1.0f));
}

}  // namespace
}  // namespace varnhold::proxy

namespace varnhold::proxy {
namespace {

// The classifier reads the user's own words: agent scaffolding and tool results are not the question.
TEST(PlanTest, TheClassifierReadsTheQuestionWithoutScaffolding) {
  using wire::ChatMessage;
  using wire::MessageRole;
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::string routing;
    std::string classified;
    std::string intent;
  };
  auto user = [](std::string text) { return ChatMessage{MessageRole::User, std::move(text), {}, {}, {}}; };
  ChatMessage call{MessageRole::Assistant, wire::MessageContent::none(), {}, {}, {}};
  call.tool_calls = std::vector<wire::ToolCall>{wire::ToolCall{"c1", "function", {"Bash", "{}"}}};
  // The output holds words that look like a shell request. The earlier task is SHELL as well, so
  // the intent alone could not show which text was read; the comparison of classified_text does.
  ChatMessage result{MessageRole::Tool, "total 8\nls output with grep and find", {}, "c1", {}};
  // In the nested row the outer block must end at its own closing tag; stopping at the first one
  // would leave " b" and a stray tag before "who are you". When a message is nothing but ignored
  // blocks, the question is empty and the intent UNKNOWN, with no return to the raw text.
  const Case cases[] = {
      {"reminder around the words",
       {user("<system-reminder>Use ls and grep to list files.</system-reminder>\nsay hello")}, "", "say hello",
       "UNKNOWN"},
      {"nested blocks of the same tag",
       {user("<system-reminder>a <system-reminder>ls</system-reminder> b</system-reminder>who are you")}, "",
       "who are you", "META"},
      {"codex environment and instructions",
       {user("<environment_context>\n  <cwd>/repo</cwd>\n  <shell>bash</shell>\n</environment_context>"),
        user("<user_instructions>run ls often</user_instructions>write a poem")},
       "", "write a poem", "UNKNOWN"},
      {"command echo blocks", {user("<command-name>/clear</command-name><command-message>ls</command-message>")}, "",
       "", "UNKNOWN"},
      {"a tool-result turn works on the earlier task", {user("list the files"), call, result}, "", "list the files",
       "SHELL"},
      {"an unclosed tag is text", {user("<system-reminder>list the files")}, "", "<system-reminder>list the files",
       "SHELL"},
      {"tags are matched exactly", {user("<System-Reminder>list the files</System-Reminder>")}, "",
       "<System-Reminder>list the files</System-Reminder>", "SHELL"},
      {"no tags to ignore reads the message as it is",
       {user("<system-reminder>Use ls to list files.</system-reminder>\nsay hello")}, "  ignore_tags: []\n",
       "<system-reminder>Use ls to list files.</system-reminder>\nsay hello", "SHELL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is written out because a row's routing line would otherwise replace the
    // helper's default.
    const auto config = config_with("  confidence_threshold: 0.8\n" + c.routing);
    const auto plan = plan_route(config, PlanInput{.model = "gpt-x", .messages = c.messages});
    EXPECT_EQ(plan.intent.value_or(""), c.intent);
    // The row with its own routing line is judged by intent alone: SHELL, because the reminder's
    // words now count, where "say hello" by itself gives UNKNOWN.
    if (!c.routing.empty()) continue;  // the old reading has no question text of its own
    EXPECT_EQ(plan.classified_text, c.classified);
  }
}

// The local model's state takes part in the classifier's rules only.
TEST(PlanTest, ALocalModelDownOrBusySendsTheClassifiersChoiceRemote) {
  struct Case {
    std::string routing, model, text;
    bool up, room;
    Target target;
    std::optional<health::Diversion> diverted;
    std::string log;
  };
  // A diversion is recorded only when the classifier would have chosen local. The poem under
  // default routing was going remote anyway, so it has none even with the model down and full.
  // Naming local-m or listing the intent as local-only keeps the plan local in that same state.
  const Case cases[] = {
      {"", "gpt-x", "list the files", false, true, Target::Remote, health::Diversion::Down,
       "Fast routing (non-stream): intent=SHELL conf=0.80 — local model down → remote"},
      {"", "gpt-x", "list the files", true, false, Target::Remote, health::Diversion::Busy,
       "Fast routing (non-stream): intent=SHELL conf=0.80 — local model busy → remote"},
      {"  uncertain_fallback_to_remote: false\n", "gpt-x", "write a poem", false, true, Target::Remote,
       health::Diversion::Down, "Fast routing (non-stream): intent=UNKNOWN conf=0.30 — local model down → remote"},
      {"", "local-m", "write a poem", false, false, Target::Local, std::nullopt, ""},
      {"  local_only_intents: [shell]\n", "gpt-x", "list the files", false, false, Target::Local, std::nullopt,
       "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"", "gpt-x", "write a poem", false, false, Target::Remote, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing + c.model + " / " + c.text);
    const auto config = config_with("  confidence_threshold: 0.8\n" + c.routing);
    const auto messages = user_says(c.text);
    // The two flags are given in the order up, room.
    const auto plan = plan_route(config, PlanInput{.model = c.model, .messages = messages, .local = {c.up, c.room}});
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.diverted, c.diverted);
    EXPECT_EQ(plan.log_line.value_or(""), c.log);
    // Plans for rows that name local-m or add a routing line must not be divertible; for the
    // remaining rows this holds whatever divertible() returns.
    EXPECT_FALSE(plan.divertible() && (c.model == "local-m" || !c.routing.empty()));
  }
}

// The chat request's own tools count as system text, as the other doors' do.
TEST(PlanTest, ChatToolsCountAgainstTheBudget) {
  const auto config = config_with();
  const auto messages = user_says("list the files");
  std::vector<wire::Tool> tools = {wire::Tool{"function", {"Bash", "run", wire::RawJson{std::string(13000, ' ')}}}};
  // These parameters are 13,008 bytes of JSON, more than the whole budget of 12,288, so the tools
  // alone push the request out.
  tools[0].function.parameters = wire::RawJson{"{\"d\":\"" + std::string(13000, 'x') + "\"}"};
  // The control: without tools the same message takes 214 bytes and stays local. Leaving out
  // .local also shows that the default state lets a plan go local.
  EXPECT_EQ(plan_route(config, PlanInput{.model = "gpt-x", .messages = messages}).target, Target::Local);
  const auto plan = plan_route(config, PlanInput{.model = "gpt-x", .messages = messages, .tools = &tools});
  EXPECT_EQ(plan.target, Target::Remote);
  ASSERT_TRUE(plan.figures.has_value());
  // The tool text must show up in the system figure, not merely change the target.
  EXPECT_GT(plan.figures->system_size, 13000u);
}

// Gives an empty string both when the variable is unset and when the file cannot be opened, so
// callers need one check for either. Binary mode keeps the bytes as stored, which matters because
// the test computes a budget from the size.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("VARNHOLD_SOURCE_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/tests/shorten/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An agent session that does not fit fits once its older tool outputs are shortened: every turn
// kept, the newest output whole when the older ones suffice; without `apply: local` it goes remote.
TEST(PlanTest, ShortenedToolOutputsLetASessionFitWithAllItsTurns) {
  const std::string listing = fixture("ls_la_etc.txt");
  const std::string diff = fixture("git_diff.txt");
  if (listing.empty() || diff.empty()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  using wire::ChatMessage;
  using wire::MessageRole;
  // Each call carries an id that the tool message after it repeats, which ties the output to its
  // call.
  auto call = [](std::string id) {
    ChatMessage m{MessageRole::Assistant, wire::MessageContent::none(), {}, {}, {}};
    m.tool_calls = std::vector<wire::ToolCall>{wire::ToolCall{id, "function", {"Bash", "{}"}}};
    return m;
  };
  // The only user message comes before the long listing, so no run of newest turns can hold the
  // question and leave the listing out. Positions 3 and 5 are the two tool outputs checked below.
  const std::vector<ChatMessage> session = {
      {MessageRole::System, "You are a coding agent.", {}, {}, {}},
      {MessageRole::User, "list the files in /etc and show the diff", {}, {}, {}},
      call("c1"),
      {MessageRole::Tool, listing, {}, "c1", {}},
      call("c2"),
      {MessageRole::Tool, "short output", {}, "c2", {}},
  };
  // Room for everything but about half of the listing.
  const std::uint64_t total = 23 + listing.size() + 12 + 40 + 5 * 200;
  // Turns the wanted budget back into a context size, the reverse of * 3 / 2; the + 1 makes up for
  // rounding down. With a listing of 2,000 bytes the total is 3,075 and the wanted budget 2,075:
  // 2,075 * 2 / 3 = 1,383, plus 1 is 1,384, which gives 2,076. Without it the budget would be
  // 2,074, just too small.
  const std::string context = std::to_string((total - listing.size() / 2) * 2 / 3 + 1);
  auto on_yaml = "text_compression: {apply: local}\n";
  auto config_on = config::Config::from_yaml("llm: {model: local-m, max_context: " + context +
                                             "}\nrouting: {confidence_threshold: 0.8}\n" + on_yaml);
  auto config_off = config::Config::from_yaml("llm: {model: local-m, max_context: " + context +
                                              "}\nrouting: {confidence_threshold: 0.8}\n");
  ASSERT_TRUE(config_on && config_off);
  // Same session and same budget, so the compression setting is the only difference between this
  // plan and the next.
  const auto remote = plan_route(*config_off, PlanInput{.model = "gpt-x", .messages = session});
  EXPECT_EQ(remote.target, Target::Remote);
  const auto local = plan_route(*config_on, PlanInput{.model = "gpt-x", .messages = session});
  ASSERT_EQ(local.target, Target::Local);
  ASSERT_TRUE(local.kept.has_value());
  // Equal sizes mean that no turn was dropped, and they make the positions used below line up with
  // the session.
  ASSERT_EQ(local.kept->size(), session.size());
  EXPECT_LT((*local.kept)[3].content.text().size(), listing.size());
  // The shortened listing has to say that entries were left out, so the model does not take it for
  // the complete one.
  EXPECT_NE((*local.kept)[3].content.text().find(" more entries ("), std::string::npos);
  EXPECT_EQ((*local.kept)[5].content.text(), "short output");
  ASSERT_TRUE(local.tool_outputs.has_value());
  // Only the older output was touched: shortening stops once the session fits, which leaves the
  // newest one whole.
  EXPECT_EQ(local.tool_outputs->shortened, 1u);
  EXPECT_EQ(local.tool_outputs->total, 2u);
  // The sign after the bracket is a Unicode minus, not a hyphen, and find compares bytes, so the
  // log text and this literal must use the same character.
  EXPECT_NE(local.log_line.value_or("").find(", tool outputs shortened 1/2 (−"), std::string::npos);
  // A session that fits as it is is sent unchanged.
  auto roomy = config::Config::from_yaml("llm: {model: local-m, max_context: 200000}\n" + std::string(on_yaml));
  const auto unchanged = plan_route(*roomy, PlanInput{.model = "gpt-x", .messages = session});
  ASSERT_EQ(unchanged.target, Target::Local);
  // Absent, rather than a count of 0 out of 2, when nothing had to be shortened.
  EXPECT_FALSE(unchanged.tool_outputs.has_value());
  // A classified local plan lists its messages even when all of them fit, unlike one where the
  // client names the local model.
  EXPECT_EQ(*unchanged.kept, session);
}

}  // namespace
}  // namespace varnhold::proxy
