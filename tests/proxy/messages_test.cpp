// The Messages door end to end against fake servers: its refusals in Anthropic's shape, and the
// route decision with the tool definitions counted in the local budget.
#include "fakes/scripted_server.hpp"
#include "proxy/harness.hpp"

#include <gtest/gtest.h>

namespace varnhold::testing {
namespace {

// The handler outlives the call, so it keeps its own copy of the body that `body` only views.
ScriptedServer::Handler answer(std::string_view body) {
  return [body = std::string(body)](const ReceivedRequest&, FakeConnection& c) {
    c.respond(200, body, {{"content-type", "application/json"}});
  };
}

class MessagesTest : public ::testing::Test {
 protected:
  // `routing` closes the `routing` block, so it must be lines with two spaces of indent. A caller
  // that passes its own text replaces the default threshold line instead of adding to it. `door`
  // switches between the Messages route and plain forwarding.
  void start(std::string_view routing = "  confidence_threshold: 0.8\n", bool door = true) {
    server_ = std::make_unique<TestServer>(
        "server:\n  anthropic_upstream_url: \"" + remote_.server().url("") + "\"\n  upstream_timeout_secs: 5\n" +
        "  upstream_url: \"" + openai_.server().url("/v1") + "\"\n" +
        "llm:\n  endpoint: \"" + local_.server().url("/v1/chat/completions") + "\"\n  model: local-m\n" +
        "routing:\n  route_messages: " + std::string(door ? "true" : "false") + "\n" + std::string(routing));
  }
  // The given headers replace the default set, so a caller that passes its own must include the
  // content type.
  HttpResult messages(std::string_view body, std::vector<std::string> headers = {"content-type: application/json"}) {
    HttpOptions options;
    options.headers = std::move(headers);
    return http(server_->url("/v1/messages"), body, options);
  }

  LogCapture logs_;
  // Three separate fakes show which way a request went: the local model speaks chat completions,
  // the Anthropic upstream speaks Messages, and the OpenAI upstream takes what is merely
  // forwarded.
  ScriptedServer local_{answer(R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})")};
  ScriptedServer remote_{answer(R"({"type":"message","content":[]})")};
  ScriptedServer openai_{answer("{}")};
  std::unique_ptr<TestServer> server_;
};

TEST_F(MessagesTest, RefusalsHaveAnthropicsShape) {
  start("  local_only_intents: [shell]\n");
  // With the 15 characters of "list the files " in front, the message text is 12,104 characters
  // long, which the last case expects to be too much for the local model.
  const std::string big(12089, 'b');
  // The cases stop at different checks: the JSON itself, the content type, the type of `messages`,
  // and the routing decision. All four answer 400, also the wrong content type, for which the chat
  // door answers 415.
  const struct {
    std::string body;
    std::vector<std::string> headers;
    std::string answer;
  } cases[] = {
      {"{", {"content-type: application/json"},
       R"({"error":{"message":"The request body is not a JSON object","type":"invalid_request_error"},"type":"error"})"},
      {R"({"model":"m","messages":[]})", {"content-type: text/plain"},
       R"({"error":{"message":"Expected request with `Content-Type: application/json`","type":"invalid_request_error"},"type":"error"})"},
      {R"({"model":"m","messages":{}})", {"content-type: application/json"},
       R"({"error":{"message":"messages: expected a list","type":"invalid_request_error"},"type":"error"})"},
      {R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"list the files )" + big + R"("}]})",
       {"content-type: application/json"},
       R"({"error":{"message":"intent SHELL is local-only and the conversation does not fit the local model's context budget","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters, or the last case would print its 12 KB of filler on a
    // failure.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = messages(c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    // The whole text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(local_.server().request_count() + remote_.server().request_count(), 0u);
  // Four refusals, but the counter is at 1: the first three were turned away for their form and
  // not because of a local-only intent.
  EXPECT_NE(server_->stats().find(R"("local_only_refusals":1)"), std::string::npos);
}

TEST_F(MessagesTest, ToolDefinitionsCountInTheLocalBudget) {
  start();
  // 12,288 size units of budget: the message alone fits, with a large tool it does not.
  const std::string small_tool = R"({"name":"t","input_schema":{"type":"object"}})";
  const std::string large_tool =
      R"({"name":"t","description":")" + std::string(12100, 'd') + R"(","input_schema":{"type":"object"}})";
  // `tool` is a reference to one of the two strings above, which live until the end of the test.
  const struct {
    const std::string& tool;
    bool local;
  } cases[] = {{small_tool, true}, {large_tool, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    // Both cases run against the same server and fakes, so the second one sees the first one's
    // request in the totals.
    const std::size_t local_before = local_.server().request_count();
    const std::size_t remote_before = remote_.server().request_count();
    // The model is not the local one, so the classifier and the budget decide. The user message is
    // the same in both cases, which leaves the tool as the only reason for a different route.
    auto r = messages(R"({"model":"claude-x","max_tokens":9,"tools":[)" + c.tool +
                      R"(],"messages":[{"role":"user","content":"list the files"}]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-varnhold-route"), c.local ? "local" : "remote");
    EXPECT_EQ(local_.server().request_count() - local_before, c.local ? 1u : 0u);
    EXPECT_EQ(remote_.server().request_count() - remote_before, c.local ? 0u : 1u);
  }
  // The remote upstream is called at the Messages path, whereas the local model is reached at its
  // chat completions endpoint.
  EXPECT_EQ(remote_.server().requests().back().target, "/v1/messages");
  // The request line is logged for both cases, whichever route follows.
  EXPECT_EQ(logs_.matching("Messages request: model=claude-x, messages=1, stream=false").size(), 2u);
}

// Off by default: Messages requests are forwarded unchanged like any other path, as before.
TEST_F(MessagesTest, WithoutTheDoorTheyAreForwardedUnchanged) {
  start("  confidence_threshold: 0.8\n", false);
  const std::string body = R"({"model":"claude-x","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})";
  auto r = messages(body);
  EXPECT_EQ(r.status, 200);
  // Asserted because `back()` on an empty list is undefined. With the door off the request goes to
  // `upstream_url`, and not to the Anthropic upstream.
  ASSERT_EQ(openai_.server().request_count(), 1u);
  EXPECT_EQ(openai_.server().requests().back().target, "/v1/messages");
  // The bodies are compared byte for byte, so parsing and writing the JSON again would show up
  // here if it changed as much as a space.
  EXPECT_EQ(openai_.server().requests().back().body, body);
  EXPECT_EQ(local_.server().request_count() + remote_.server().request_count(), 0u);
}

}  // namespace
}  // namespace varnhold::testing
