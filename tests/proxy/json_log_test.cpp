// The log lines of requests in the JSON format, read back as JSON: each line that belongs to a
// request names it and says what is known of it at that point. Its own binary, because the
// outputs can be installed once per process.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sstream>

#include "fakes/scripted_server.hpp"
#include "log/stdout_capture.hpp"
#include "proxy/harness.hpp"

namespace varnhold::testing {
namespace {

// Every line of the text must be a JSON object, also those of other requests and those without an
// id; one that is not records a failure and is left out. The matching documents come back in log
// order, which the index checks below depend on.
std::vector<rapidjson::Document> lines_of(const std::string& request_id, const std::string& text) {
  std::vector<rapidjson::Document> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << line;
    // `IsObject` has to come first, because rapidjson asserts when `HasMember` is called on
    // anything else. Documents cannot be copied, so the match is moved into the result.
    if (doc.IsObject() && doc.HasMember("request_id") && doc["request_id"].GetString() == request_id)
      out.push_back(std::move(doc));
  }
  return out;
}

// A missing key gives "(none)", so a comparison fails with a readable value instead of tripping an
// assertion in rapidjson. A key that is present must hold a string; numbers are read directly from
// the line.
std::string text(const rapidjson::Value& line, const char* key) {
  return line.HasMember(key) ? line[key].GetString() : "(none)";
}

TEST(JsonLogLines, TheLinesOfAChatRequestCarryItsFields) {
  ScriptedServer local([](const ReceivedRequest&, FakeConnection& c) {
    c.respond(200, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
              {{"content-type", "application/json"}});
  });
  ScriptedServer remote;
  remote.stream({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"});
  // The capture starts before the log is installed and ends after the flush, so it spans all that
  // the two requests write.
  log::CapturedStdout captured;
  ASSERT_TRUE(log::install({.level = log::Level::Info, .colour = false, .file = std::nullopt, .format = log::Format::Json}));
  {
    // The inner block destroys the server before the log is flushed and read.
    TestServer server("server: {upstream_url: \"" + remote.server().url("/v1") + "\"}\nllm: {endpoint: \"" +
                      local.server().url("/v1/chat/completions") + "\", model: local-m}\n");
    HttpOptions options;
    options.headers.push_back("x-request-id: json-1");
    EXPECT_EQ(http(server.url("/v1/chat/completions"), chat_body("gpt-x", "list the files"), options).status, 200);
    // This overwrites the id header added for the first request, so one `x-request-id` goes out
    // and not two.
    options.headers.back() = "x-request-id: json-2";
    EXPECT_EQ(http(server.url("/v1/chat/completions"), chat_body("gpt-x", "write a poem", true), options).status, 200);
  }
  log::flush();
  const std::string all = captured.finish();

  const auto whole = lines_of("json-1", all);
  // The count is asserted because the checks below index up to `whole[2]`.
  ASSERT_EQ(whole.size(), 3u) << all;
  EXPECT_TRUE(text(whole[0], "message").starts_with("Chat completion request: model=gpt-x, messages=1"));
  EXPECT_TRUE(text(whole[1], "message").starts_with("Fast routing (non-stream): intent=SHELL conf=0.80"));
  EXPECT_TRUE(text(whole[2], "message").starts_with("Local LLM complete (model=local-m elapsed="));
  for (const auto& line : whole) {
    EXPECT_EQ(text(line, "api"), "chat");
    EXPECT_EQ(text(line, "target"), "varnhold::server");
  }
  // The request line knows the model asked for; the route and the classification come with the plan.
  EXPECT_EQ(text(whole[0], "model"), "gpt-x");
  EXPECT_FALSE(whole[0].HasMember("route"));
  EXPECT_FALSE(whole[0].HasMember("intent"));
  for (const auto* line : {&whole[1], &whole[2]}) {
    EXPECT_EQ(text(*line, "route"), "local");
    EXPECT_EQ(text(*line, "intent"), "SHELL");
    // The message shows the confidence as the text 0.80, while the field is a JSON number that
    // reads back as exactly 0.8.
    EXPECT_EQ((*line)["confidence"].GetDouble(), 0.8);
  }
  // The model field changes meaning along the way: gpt-x was asked for, local-m gave the answer.
  EXPECT_EQ(text(whole[2], "model"), "local-m");
  EXPECT_EQ(whole[2]["status"].GetUint(), 200u);
  EXPECT_GE(whole[2]["elapsed_ms"].GetDouble(), 0.0);
  EXPECT_FALSE(whole[1].HasMember("status"));

  const auto stream = lines_of("json-2", all);
  // A streamed remote request leaves two lines, with no fast routing line between them.
  ASSERT_EQ(stream.size(), 2u) << all;
  EXPECT_TRUE(text(stream[1], "message").starts_with("Stream complete (model=gpt-x elapsed="));
  EXPECT_EQ(text(stream[1], "route"), "remote");
  EXPECT_EQ(text(stream[1], "intent"), "UNKNOWN");
  EXPECT_EQ(stream[1]["status"].GetUint(), 200u);
}

}  // namespace
}  // namespace varnhold::testing
