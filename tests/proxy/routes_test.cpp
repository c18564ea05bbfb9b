// The route table over both protocols: paths, methods, cross-origin layer, body intake refusals.
#include "fakes/fake_server.hpp"
#include "proxy/harness.hpp"
#include "proxy/probe.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnhold::testing {
namespace {

using namespace std::chrono_literals;

// The parameter selects HTTP/2, so each test body runs once per protocol. gtest builds a new
// fixture for every run, which means a new server whose counters start at zero.
class RoutesTest : public ::testing::TestWithParam<bool> {
 protected:
  // Sends any method despite its name. Headers are whole "Name: value" lines, and none is added
  // here, so a test that needs a content type must pass one.
  HttpResult get(std::string_view path, std::string method = "GET", std::string_view body = {},
                 std::vector<std::string> headers = {}) {
    HttpOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    o.http2 = GetParam();
    return http(server_.url(path), body, o);
  }
  TestServer server_{"llm: {model: local-m}\n"};
};

TEST_P(RoutesTest, FixedDocumentsAnswerEveryMethod) {
  for (std::string method : {"GET", "POST", "DELETE", "PUT"}) {
    auto r = get("/health", method, "ignored");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, R"({"service":"varnhold","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  auto models = get("/v1/models", "POST");
  EXPECT_EQ(models.body,
            R"({"data":[{"created":1700000000,"id":"local-m","object":"model","owned_by":"varnhold-local"}],"object":"list"})");
  // The query string plays no part in matching the path.
  auto stats = get("/stats?x=1", "DELETE");
  EXPECT_EQ(stats.status, 200);
  // The endpoints map is still empty after the health and model requests above, so the fixed
  // documents are not counted.
  EXPECT_TRUE(stats.body.starts_with(
      R"({"endpoints":{},"fallbacks":{},"image_pipeline_enabled":true,"ledger":{"dropped_rows":0,"enabled":false},"llm":{)"))
      << stats.body;
  EXPECT_NE(stats.body.find(R"("per_model":{})"), std::string::npos);
}

// The paths sit just beside real ones. "/v1" and "/v1x/embeddings" show that the forwarded prefix
// includes its closing slash, and "/health/" shows that a trailing slash makes a different path.
TEST_P(RoutesTest, UnknownPathsAre404WithEmptyBody) {
  // Other paths under "/v1/" are forwarded upstream; everything else is not Varnhold's.
  for (auto path : {"/v1", "/v1x/embeddings", "/", "/health/", "/stats/x"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_P(RoutesTest, CrossOriginLayer) {
  auto pre = get("/v1/chat/completions", "OPTIONS", {},
                 {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  // Has no Origin header and still gets 200. Had it reached the chat handler, the missing content
  // type would have made it a 415, as in ChatBodyRefusals.
  EXPECT_EQ(get("/v1/chat/completions", "OPTIONS").status, 200);  // never reaches the chat handler

  // An unknown path is answered with 404, and the header is there all the same: the layer wraps
  // the whole route table and not single routes.
  EXPECT_EQ(get("/nowhere", "GET", {}, {"Origin: http://127.0.0.1:3000"}).header("access-control-allow-origin"),
            "http://127.0.0.1:3000");
  // A foreign origin is not refused. The answer merely lacks the allow header, and it is the
  // browser that then withholds it from the page.
  auto foreign = get("/health", "GET", {}, {"Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.header("access-control-allow-origin").has_value());
  EXPECT_EQ(server_.state().requests_processed->value(), 0u);
}

TEST_P(RoutesTest, ChatBodyRefusals) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    // Only a prefix, because some answers go on with details from the parser.
    std::string text;  // prefix of the plain-text answer
  };
  // The first two bodies are valid JSON without the required fields and yet give 415, so the
  // content type is checked before the content. Column 15 is the closing brace of {"messages":[]},
  // the point where `model` can no longer follow. A "+json" type with parameters is accepted, so
  // that case gets as far as the role. The last body is one byte over 2 MiB and all blanks; if it
  // were read, it would be a 400 instead.
  const Case cases[] = {
      {{}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {{"content-type: text/plain"}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {{"content-type: application/json"}, "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {{"content-type: application/json"}, R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15"},
      {{"content-type: application/vnd.x+json; charset=utf-8"},
       R"({"model":"m","messages":[{"role":"robot","content":"x"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `robot`"},
      {{"content-type: application/json"}, std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/chat/completions", "POST", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // The chat route also takes GET, and the missing content type is what gets refused, so the
  // answer is 415 and not 405.
  EXPECT_EQ(get("/v1/chat/completions", "GET").status, 415);
  EXPECT_EQ(server_.state().requests_processed->value(), 0u);
  // A large body on a route that reads none is answered, and the server keeps serving.
  EXPECT_EQ(get("/health", "POST", std::string(3 * 1024 * 1024, 'x'), {"content-type: application/json"}).status, 200);
  // A second request, to show that the unread 3 MiB body before it did no harm to the server.
  EXPECT_EQ(get("/health").status, 200);
}

// Names the runs http1 and http2; without this they would be numbered.
INSTANTIATE_TEST_SUITE_P(Protocols, RoutesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

TEST(ProbeTest, ClosedPortIsUnreachable) {
  LogCapture logs;
  // The fake server lives just long enough to be given a free port. Once it is destroyed nothing
  // listens there, and a connection attempt is refused.
  std::uint16_t port;
  { FakeServer gone([](const ReceivedRequest&, FakeConnection&) {}); port = gone.port(); }
  boost::asio::io_context ioc;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  proxy::probe_upstream(ioc.get_executor(), address);
  // Text that cannot be parsed as an address is reported in the same form as a failed connection.
  // The reason after the colon is left out of the check below.
  proxy::probe_upstream(ioc.get_executor(), "not an address");
  // Returns as soon as both probes have finished, so the 6 s are an upper limit and not a delay.
  ioc.run_for(6s);
  EXPECT_EQ(logs.matching("ERROR TCP probe " + address + " → unreachable: Connection refused").size(), 1u);
  EXPECT_EQ(logs.matching("ERROR TCP probe not an address → unreachable: ").size(), 1u);
}

TEST(ProbeTest, OpenPortIsReachable) {
  LogCapture logs;
  // The handler does nothing, since a completed connection is all that the probe needs.
  FakeServer open([](const ReceivedRequest&, FakeConnection&) {});
  boost::asio::io_context ioc;
  const std::string address = "127.0.0.1:" + std::to_string(open.port());
  proxy::probe_upstream(ioc.get_executor(), address);
  ioc.run_for(6s);
  EXPECT_EQ(logs.matching("INFO TCP probe " + address + " → reachable").size(), 1u);
}

TEST(ProbeTest, SilentHostTimesOut) {
  LogCapture logs;
  // A listener whose backlog is full drops further connection attempts silently.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port, which is read back below. Nothing here ever
  // accepts, so connections stay in the queue.
  boost::asio::ip::tcp::acceptor full(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const auto ep = full.local_endpoint();
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would hang the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes or stays pending
    fillers.push_back(fd);
  }
  const std::string address = "127.0.0.1:" + std::to_string(ep.port());
  // A limit of 300 ms in place of the default keeps the test short, and the log line must show
  // this value as 0.3s.
  proxy::probe_upstream(ioc.get_executor(), address, 300ms);
  ioc.run_for(2s);
  EXPECT_EQ(logs.matching("ERROR TCP probe " + address + " → timed out (0.3s)").size(), 1u)  // the limit it was given
      << (logs.lines().empty() ? "" : logs.lines().back());
  // Raw descriptors have no destructor to close them. They are held until the probe is over so
  // that the queue stays full.
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace varnhold::testing
