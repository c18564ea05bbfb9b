// Pure pieces of the server: documents, header rules, policies and helpers.
#include "proxy/chat_door.hpp"
#include "proxy/error_answer.hpp"
#include "proxy/exchange.hpp"
#include "proxy/plan.hpp"
#include "proxy/usage.hpp"
#include "proxy/usage_scanner.hpp"
#include "http/cors.hpp"
#include "proxy/documents.hpp"
#include "proxy/probe.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace varnhold::proxy {
namespace {

config::Config config_from(std::string_view yaml) {
  auto c = config::Config::from_yaml(yaml);
  EXPECT_TRUE(c.has_value()) << (c ? std::string() : c.error().message());
  return c ? *c : config::Config::from_yaml("{}").value();
}

TEST(DocumentsTest, ModelListFirstOwnerWins) {
  // Built directly: a loaded configuration never lists a model twice among the upstreams of one API.
  // Models of both APIs are listed.
  auto cfg = config_from("llm: {model: local-m}");
  cfg.upstreams = {{"A", "https://a/v1", std::nullopt, std::nullopt, {"x", "y", "local-m"}},
                   {"B", "https://b", std::nullopt, std::nullopt, {"y", "z", "Z"}, {}, "anthropic"}};
  EXPECT_EQ(build_models_list(cfg),
            R"({"data":[)"
            R"({"created":1700000000,"id":"local-m","object":"model","owned_by":"varnhold-local"},)"
            R"({"created":1700000000,"id":"x","object":"model","owned_by":"A"},)"
            R"({"created":1700000000,"id":"y","object":"model","owned_by":"A"},)"
            R"({"created":1700000000,"id":"z","object":"model","owned_by":"B"},)"
            R"({"created":1700000000,"id":"Z","object":"model","owned_by":"B"}],"object":"list"})");
}

TEST(DocumentsTest, FreshStatsDocument) {
  auto cfg = config_from(R"(
server: {upstream_url: "https://user:secret@example.test/v1"}
upstreams:
  - {name: A, url: "https://sk-abc@a.test/v1", api_key: "", models: [m]}
)");
  const std::string doc = stats_document(cfg, 0, Stats{});
  EXPECT_EQ(doc,
            R"({"endpoints":{},"fallbacks":{},"image_pipeline_enabled":true,"ledger":{"dropped_rows":0,"enabled":false},)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
            R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"image_bytes_saved":0,"image_cache_hits":0,"images_ocr":0,"images_shrunk":0,)"
            R"("input_tokens_estimated":0,"requests":0,"tool_output_bytes_saved":0,"tool_outputs_shortened":0},)"
            R"("local_llm":"http://localhost:8081/v1/chat/completions","local_only_refusals":0,"per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
            R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,"retries":0,"tool_execution_enabled":true,"upstream":"https://***@example.test/v1",)"
            R"("upstreams":[{"api":"openai","has_api_key":true,"models":["m"],"name":"A","url":"https://***@a.test/v1","user_agent":null}]})");
  EXPECT_EQ(doc.find("secret"), std::string::npos);
}

TEST(DocumentsTest, StatsSumsAndPerModelOrder) {
  Stats s;
  s.record_remote("m", 10, 5);
  s.record_stream("b");
  s.add_stream_usage("b", false, 7, 3);
  s.record_bypass("a");
  s.add_bypass_tokens("a", 1, 1);
  s.record_llm_stream("l");
  s.add_stream_usage("l", true, 2, 2);
  s.record_stream_mid_error();
  const std::string doc = stats_document(config_from("{}"), 4, s);
  EXPECT_NE(doc.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":2,)"
                     R"("stream_output_tokens":2,"stream_requests":1,"total_tokens":4})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("per_model":{"a":{"input_tokens":1,"output_tokens":1,"requests":1,"stream_requests":0,)"
                     R"("total_tokens":2},"b":{"input_tokens":7,"output_tokens":3,"requests":0,"stream_requests":1,)"
                     R"("total_tokens":10},"l":)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("remote":{"bypass_requests":1,"input_tokens":11,"output_tokens":6,"requests":1,)"
                     R"("stream_input_tokens":7,"stream_mid_errors":1,"stream_output_tokens":3,"stream_requests":1,)"
                     R"("total_input_tokens":18,"total_output_tokens":9,"total_tokens":27})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("requests_processed":4)"), std::string::npos);
}

TEST(StatsTest, CountersSaturate) {
  Stats s;
  s.record_remote("m", UINT64_MAX, 1);
  s.record_remote("m", 5, 1);
  EXPECT_EQ(s.remote_input_tokens, UINT64_MAX);
  EXPECT_EQ(s.per_model["m"].requests, 2u);
}

TEST(HeaderRulesTest, AuthorizationAndBypass) {
  using H = http::Headers;
  EXPECT_EQ(client_authorization(H{{"authorization", "Bearer abc\tdef"}}), "Bearer abc\tdef");
  EXPECT_EQ(client_authorization(H{{"authorization", "Bearer \xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(client_authorization(H{}), std::nullopt);
  const std::pair<const char*, bool> bypass[] = {{"true", true},  {"TRUE", true},  {"TrUe", true}, {"1", false},
                                                 {"yes", false},  {" true", false}, {"true ", false}};
  for (auto [value, expected] : bypass)
    EXPECT_EQ(bypass_requested(H{{"x-varnhold-bypass", value}}), expected) << value;
  EXPECT_FALSE(bypass_requested(H{}));
}

TEST(HeaderRulesTest, AuthorizationTable) {
  config::UpstreamSelection with_key{"https://u/v1", "k1", "agent/1"};
  config::UpstreamSelection without_key{"https://u/v1", std::nullopt, std::nullopt};
  auto a = choose_authorization(with_key, std::string("Bearer client"));
  EXPECT_EQ(a.header, "Bearer k1");
  EXPECT_EQ(a.source, "upstream-config");
  a = choose_authorization(without_key, std::string("Bearer client"));
  EXPECT_EQ(a.header, "Bearer client");
  EXPECT_EQ(a.source, "client-passthrough");
  a = choose_authorization(without_key, std::nullopt);
  EXPECT_EQ(a.header, std::nullopt);
  EXPECT_EQ(a.source, "none");
  auto r = remote_request(with_key, choose_authorization(with_key, std::nullopt), "{}");
  EXPECT_EQ(r.url, "https://u/v1/chat/completions");
  EXPECT_EQ(r.headers, (upstream::Headers{{"content-type", "application/json"},
                                        {"authorization", "Bearer k1"},
                                        {"user-agent", "agent/1"}}));
}

TEST(UsageTest, OnlyNonNegativeIntegersCount) {
  struct Case {
    std::string_view body;
    std::optional<Usage> expected;  // prompt, completion, cached
  };
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", Usage{10, 5, 0}},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-3}})", Usage{}},
      {R"({"usage":{"prompt_tokens":"1","completion_tokens":null}})", Usage{}},
      {R"({"choices":[]})", Usage{}},
      {R"([1,2])", Usage{}},
      {"<html>bad gateway</html>", std::nullopt},
      // Strings are stepped over whole, escaped quotes and all; a control byte in one is not JSON.
      {R"({"choices":[{"message":{"content":"0123456789 \"usage\":{\"prompt_tokens\":9}, \\\" \u00e9 tail"}}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":2}})",
       Usage{3, 2, 0}},
      {"{\"choices\":[{\"text\":\"0123456789abcdef\x01\"}],\"usage\":{\"prompt_tokens\":3}}", std::nullopt},
      // Cached tokens sit one level further down, beside counts of other kinds.
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"audio_tokens":2,"cached_tokens":4}}})",
       Usage{10, 5, 4}},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens":10,"completion_tokens":5}})",
       Usage{10, 5, 4}},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens_details":null}})", Usage{}},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":[4]}}})", Usage{}},
      {R"({"usage":{"prompt_tokens_details":{"x":{"cached_tokens":4}}}})", Usage{}},
      {R"({"usage":{"completion_tokens_details":{"cached_tokens":4}}})", Usage{}},
      {R"({"prompt_tokens_details":{"cached_tokens":4},"usage":{}})", Usage{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_from_body(c.body), c.expected) << c.body;
  }
}

TEST(ErrorAnswerTest, EachDoorHasItsShape) {
  const Error e = Error::upstream("Failed to call upstream: say \"hi\"\nbye");
  EXPECT_EQ(error_body(e, ErrorShape::OpenAi),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: say \"hi\"\nbye"}})");
  EXPECT_EQ(error_body(e, ErrorShape::Anthropic),
            R"({"error":{"message":"Upstream error: Failed to call upstream: say \"hi\"\nbye","type":"api_error"},"type":"error"})");
  const auto answer = error_answer(Error::text(Error::Kind::InvalidRequest, "bad"), ErrorShape::Anthropic);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_NE(answer.body.find(R"("type":"invalid_request_error")"), std::string::npos);
  EXPECT_EQ(answer.headers, (http::Headers{{"content-type", "application/json"}}));
}

TEST(CorsTest, LoopbackByDefaultWiderOnRequest) {
  for (auto origin : {"http://localhost", "http://localhost:3000", "https://127.0.0.1:8443", "http://[::1]:5173"})
    EXPECT_TRUE(http::is_loopback_origin(origin)) << origin;
  for (auto origin : {"http://localhost.evil.test", "http://127.0.0.1.evil.test", "ftp://localhost", "https://evil.test",
                      "http://localhost:", "http://localhost:80/x", "null"})
    EXPECT_FALSE(http::is_loopback_origin(origin)) << origin;

  http::Headers out;
  http::CorsPolicy(std::vector<std::string>{}).apply({{"origin", "https://evil.test"}}, out);
  EXPECT_TRUE(out.empty());
  http::CorsPolicy({}).apply({{"origin", "http://localhost:3000"}}, out);
  EXPECT_EQ(out, (http::Headers{{"access-control-allow-origin", "http://localhost:3000"}, {"vary", "origin"}}));
  out.clear();
  http::CorsPolicy({"https://app.test"}).apply({{"origin", "https://app.test"}}, out);
  EXPECT_EQ(out.front().second, "https://app.test");
  out.clear();
  http::CorsPolicy({"*"}).apply({}, out);
  EXPECT_EQ(out, (http::Headers{{"access-control-allow-origin", "*"}}));

  auto pre = http::CorsPolicy({}).preflight({{"origin", "http://localhost"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(http::find_header(pre.headers, "access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(http::find_header(pre.headers, "access-control-allow-headers"), "*");
}

TEST(HelpersTest, RedactUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:secret@host/v1", "https://***@host/v1"},
      {"https://sk-abc@host:8443/v1", "https://***@host:8443/v1"},
      {"https://host/v1?x=a@b", "https://host/v1?x=a@b"},
      {"http://localhost:8081/v1/chat/completions", "http://localhost:8081/v1/chat/completions"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::redact_url(in), out);
}

TEST(HelpersTest, ProbeAddressKeepsTheUrlsPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example.test/v1", "api.example.test:443"},
      {"http://127.0.0.1:8000/v1", "127.0.0.1:8000"},
      {"https://user:pw@host.test", "host.test:443"},
      {"https://[::1]:9000/v1", "[::1]:9000"},
      {"https://[::1]/v1", "[::1]:443"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(probe_address(in), out) << in;
}

TEST(HelpersTest, Utf8Lossy) {
  EXPECT_EQ(base::utf8_lossy("plain ü"), "plain ü");
  EXPECT_EQ(base::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(base::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");             // truncated sequence: one replacement
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The usage found in `body` fed whole, byte by byte, and cut in two at every position: the
// scanner's state must carry across any chunk boundary.
void expect_usage_at_any_split(std::string_view body, bool event_stream, const TokenUsage& expected) {
  UsageScanner whole(event_stream);
  whole.feed(body);
  EXPECT_EQ(whole.usage(), expected) << "whole: " << body;
  UsageScanner bytewise(event_stream);
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.usage(), expected) << "byte by byte: " << body;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    UsageScanner split(event_stream);
    split.feed(body.substr(0, cut));
    split.feed(body.substr(cut));
    ASSERT_EQ(split.usage(), expected) << "cut at " << cut << ": " << body;
  }
}

TEST(UsageScannerTest, JsonAnswersAtAnySplit) {
  std::string vector;
  for (int i = 0; i < 64; ++i) vector += (i ? ", " : "") + std::to_string(-0.015625 * i);
  // An embeddings answer: long runs of numbers, then the usage.
  expect_usage_at_any_split(R"({"object":"list","data":[{"index":0,"embedding":[)" + vector +
                                R"(]}],"model":"m", "usage" : {"prompt_tokens":240,"total_tokens":240}})",
                            false, TokenUsage{240, std::nullopt, std::nullopt, std::nullopt});
  // Look-alikes in strings (escaped quotes, a trailing escaped backslash), a long key that
  // starts with "usage", structural bytes inside strings, and a "usage" nested too deep.
  expect_usage_at_any_split(
      R"({"text":"say \"usage\":{\"prompt_tokens\":9} [{:}] and \\","usage_details_long":{"prompt_tokens":7},)"
      R"("choices":[{"message":{"usage":{"prompt_tokens":5}}},"usage",{"x":"\\\""}],)"
      R"("usage":{"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})",
      false, TokenUsage{std::nullopt, 2, 1, std::nullopt});
  // A long string with many escapes and a quoted look-alike far into it.
  std::string code;
  for (int i = 0; i < 40; ++i) code += R"(line\n\t\\)";
  expect_usage_at_any_split(R"({"text":")" + code + R"(\"usage\":{}\"" , "usage":{"output_tokens":8}})", false,
                            TokenUsage{std::nullopt, 8, std::nullopt, std::nullopt});
  // One level down, as in a Responses or Anthropic document; nothing else counts.
  expect_usage_at_any_split(R"({"response":{"id":"r","usage":{"input_tokens":3,"output_tokens":4}}})", false,
                            TokenUsage{3, 4, std::nullopt, std::nullopt});
  expect_usage_at_any_split(R"({"a":{"b":{"usage":{"prompt_tokens":5}}},"s":"usage"})", false, TokenUsage{});
  // A usage object of kMaxUsageBytes is read; one byte more is not.
  const std::string_view head = R"({"pad":")", tail = R"(","prompt_tokens":5})";
  const std::string pad(UsageScanner::kMaxUsageBytes - head.size() - tail.size(), 'x');
  expect_usage_at_any_split(R"({"usage":)" + std::string(head) + pad + std::string(tail) + "}", false,
                            TokenUsage{5, std::nullopt, std::nullopt, std::nullopt});
  expect_usage_at_any_split(R"({"usage":)" + std::string(head) + pad + "y" + std::string(tail) + "}", false,
                            TokenUsage{});
}

TEST(UsageScannerTest, EventStreamsAtAnySplit) {
  // Comment and other fields are skipped, "\r\n" line ends, each event's JSON on its own,
  // later counts replace earlier ones.
  expect_usage_at_any_split(
      ": keep-alive {\"usage\":{\"input_tokens\":99}}\n"
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"content\":\"a \\\"b\\\" {\",\"usage\":{\"input_tokens\":12,"
      "\"cache_read_input_tokens\":3}}}\r\n\r\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":30}}\n\n"
      "data: [DONE]\n\n",
      true, TokenUsage{12, 30, 3, std::nullopt});
  // A usage object that starts on the next data line of the same event.
  expect_usage_at_any_split("data: {\"x\":1}\n\ndata: {\"usage\":\ndata: {\"prompt_tokens\":6}}\n\ndata: {\"y\":2}\n\n",
                            true, TokenUsage{6, std::nullopt, std::nullopt, std::nullopt});
  // An event cut off mid-string does not swallow the next one.
  expect_usage_at_any_split("data: {\"x\":\"unfinished\n\ndata: {\"usage\":{\"prompt_tokens\":6}}\n\n", true,
                            TokenUsage{6, std::nullopt, std::nullopt, std::nullopt});
}

TEST(HelpersTest, JsonMediaTypes) {
  for (auto t : {"application/json", "application/json; charset=utf-8", "Application/JSON", "application/vnd.api+json"})
    EXPECT_TRUE(is_json_media_type(t)) << t;
  for (auto t : {"text/plain", "application/jsonx", "text/json", "application/+json", "json", ""})
    EXPECT_FALSE(is_json_media_type(t)) << t;
}

}  // namespace
}  // namespace varnhold::proxy
