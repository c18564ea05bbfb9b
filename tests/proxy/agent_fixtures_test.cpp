// The requests the pinned agent CLIs send (tests/fixtures/agents, recorded by record.sh there): the
// planner classifies the user's prompt, not the scaffolding around it, and keeps it in every cut.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "proxy/plan.hpp"
#include "wire/anthropic.hpp"
#include "wire/question.hpp"
#include "wire/responses.hpp"

namespace varnhold::proxy {
namespace {

// Returns an empty string when the variable is unset or the file cannot be opened; the tests take
// empty as the sign to skip. Binary mode keeps the recorded bytes as they are.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("VARNHOLD_SOURCE_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/tests/fixtures/agents/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only max_context varies between callers, so two plans for the same request can differ only
// through the room they have. UNKNOWN is among the fast local intents and the fallback to remote
// is off, so a prompt without a clear intent does not go remote for that reason.
config::Config config_with(std::uint64_t max_context) {
  auto config = config::Config::from_yaml("llm: {model: local-m, max_context: " + std::to_string(max_context) +
                                          "}\nrouting: {confidence_threshold: 0.8, fast_local_intents: [SHELL, META, "
                                          "UNKNOWN], uncertain_fallback_to_remote: false}\n");
  // Throwing makes a rejected configuration fail the test with its diagnostic, before a plan is
  // made from it.
  if (!config) throw std::runtime_error(config.error().diagnostic());
  return *config;
}

// The Claude Code request with one more agent turn: a tool call and its result.
std::string with_tool_turn(const std::string& body, std::size_t result_bytes) {
  rapidjson::Document d;
  d.Parse(body.c_str());
  // New values must come from the document's own allocator, because they become part of its tree.
  auto& a = d.GetAllocator();
  rapidjson::Value call(rapidjson::kObjectType);
  call.AddMember("role", "assistant", a);
  rapidjson::Value blocks(rapidjson::kArrayType);
  rapidjson::Value use(rapidjson::kObjectType);
  use.AddMember("type", "tool_use", a).AddMember("id", "toolu_1", a).AddMember("name", "Bash", a);
  rapidjson::Value input(rapidjson::kObjectType);
  input.AddMember("command", "ls -la", a);
  // RapidJSON moves values on AddMember and PushBack, leaving the source null. Each object is
  // therefore filled before it is attached to its parent, and not used afterwards.
  use.AddMember("input", input, a);
  blocks.PushBack(use, a);
  call.AddMember("content", blocks, a);
  // The call goes in before its result, the order in which a conversation holds the pair. The body
  // must already have a messages array.
  d["messages"].PushBack(call, a);
  rapidjson::Value turn(rapidjson::kObjectType);
  turn.AddMember("role", "user", a);
  rapidjson::Value results(rapidjson::kArrayType);
  rapidjson::Value result(rapidjson::kObjectType);
  const std::string output(result_bytes, 'x');
  // The id repeats the one in the call above; it is what ties the two halves together, and what
  // the session test looks for in the kept messages.
  result.AddMember("type", "tool_result", a).AddMember("tool_use_id", "toolu_1", a);
  // This constructor copies the run-time string into the allocator, while the string literals
  // around it are only referenced.
  result.AddMember("content", rapidjson::Value(output.c_str(), a), a);
  results.PushBack(result, a);
  // The last user message now holds a tool result and a tagged text that talks about shell
  // commands, but no words of the user. The question must still be found in the earlier prompt.
  rapidjson::Value reminder(rapidjson::kObjectType);
  reminder.AddMember("type", "text", a).AddMember("text", "<system-reminder>run ls and grep</system-reminder>", a);
  results.PushBack(reminder, a);
  turn.AddMember("content", results, a);
  d["messages"].PushBack(turn, a);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  d.Accept(writer);
  return buffer.GetString();
}

TEST(AgentFixtures, TheClassifiedTextIsTheUsersPrompt) {
  const std::string claude = fixture("claude-p-first-turn.json");
  const std::string codex = fixture("codex-exec-first-turn.json");
  if (claude.empty() || codex.empty()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  const auto tags = config::default_ignore_tags();

  auto messages = wire::anthropic::read_messages_request(claude);
  ASSERT_TRUE(messages.has_value()) << messages.error();
  // The question is looked up directly first, so a failure here points at the reading or the tag
  // handling and not at the planner.
  EXPECT_EQ(wire::find_question(messages->chat.messages, tags).text, "Say something about the weather");
  auto responses = wire::read_responses_request(codex);
  ASSERT_TRUE(responses.has_value());
  EXPECT_EQ(wire::find_question(responses->chat.messages, tags).text, "Write a poem about the weather in Oslo");

  // Read as it is, the scaffolding decides: shell work.
  const auto plan = plan_route(config_with(200000), PlanInput{.model = "claude-sonnet-4-5",
                                                              .messages = messages->chat.messages,
                                                              .extra_system_bytes = messages->tool_bytes});
  EXPECT_EQ(plan.classified_text, "Say something about the weather");
  // The intent is optional: having none also passes, and only SHELL fails.
  EXPECT_NE(plan.intent, std::optional<std::string_view>("SHELL"));
}

// Decisions for sessions of the real agent: its first turn and a tool-result turn go local with the
// prompt and the tool pair whole when they fit; over the budget, they go remote rather than lose the
// prompt.
TEST(AgentFixtures, SessionsKeepThePromptOrGoRemote) {
  const std::string claude = fixture("claude-p-first-turn.json");
  if (claude.empty()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR not set";
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t max_context;
    Target target;
  };
  // The same body appears with two context sizes, and the same context with two result sizes, so
  // each change of target has one cause. local_budget(200000) is 150000, which the cut counts as
  // 300000 size units: a 2000-byte result is small beside that, while a 400000-byte one overruns
  // it alone.
  const Case cases[] = {
      {"first turn, roomy context", claude, 200000, Target::Local},
      {"first turn, 4k context", claude, 4096, Target::Remote},
      {"tool-result turn, roomy context", with_tool_turn(claude, 2000), 200000, Target::Local},
      {"long session over budget", with_tool_turn(claude, 400000), 200000, Target::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = wire::anthropic::read_messages_request(c.body);
    ASSERT_TRUE(request.has_value()) << request.error();
    const auto plan = plan_route(config_with(c.max_context), PlanInput{.model = "claude-sonnet-4-5",
                                                                       .messages = request->chat.messages,
                                                                       .extra_system_bytes = request->tool_bytes});
    EXPECT_EQ(plan.target, c.target);
    // Checked before the remote rows leave the loop: the classified text must be the prompt even
    // when the request does not fit locally.
    EXPECT_EQ(plan.classified_text, "Say something about the weather");
    if (c.target != Target::Local) continue;
    // A local plan must carry its messages; the assertion guards the dereference in the loop
    // below.
    ASSERT_TRUE(plan.kept.has_value());
    bool prompt = false, call = false, result = false;
    for (const auto& m : *plan.kept) {
      prompt = prompt || m.content.contains("Say something about the weather");
      // The presence and emptiness checks come first, since most messages need not carry a tool
      // call and indexing an empty list is undefined.
      call = call || (m.tool_calls && !m.tool_calls->empty() && (*m.tool_calls)[0].id == "toolu_1");
      result = result || m.tool_call_id == "toolu_1";
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(call, result);  // the pair whole, or neither
  }
}

}  // namespace
}  // namespace varnhold::proxy
