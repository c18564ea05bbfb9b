// Pure parts of the client: reason phrases, error rendering, request checks, hiding user info.

#include <gtest/gtest.h>

#include <string>

#include "upstream/curl_error.hpp"
#include "upstream/http_client.hpp"
#include "upstream/request_check.hpp"

namespace varnhold::upstream {
namespace {

TEST(StatusLine, UsesRegistryNamesAndFallsBackToTheNumber) {
  struct Case {
    unsigned code;
    const char* expected;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {306, "306"},
      {0, "0"},
      {999, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.code), c.expected) << c.code;
}

TEST(ErrorRendering, ChainJoinsMessageAndCausesWithArrowsSayingEachOnce) {
  Error error;
  error.message = "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
  EXPECT_EQ(error_chain(error), error.message);
  error.causes = {"Couldn't connect to server", "Connection refused"};
  EXPECT_EQ(error_chain(error),
            "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server \u2192 Connection refused");
  error.message = "Timeout was reached";
  error.causes = {"resolve", "resolve", "", "connect"};
  EXPECT_EQ(error_chain(error), "Timeout was reached \u2192 resolve \u2192 connect");
}

TEST(ErrorRendering, DebugFormIsStableAndEscaped) {
  Error error;
  error.code = 7;
  error.connect = true;
  error.os_error = 111;
  error.message = "say \"hi\"\n";
  EXPECT_EQ(error.debug(), R"(Error { code: 7, kind: Connect, message: "say \"hi\"\n", os_error: 111 })");
  error.timeout = true;
  EXPECT_EQ(error.debug(),
            R"(Error { code: 7, kind: Connect|Timeout, message: "say \"hi\"\n", os_error: 111 })");
  EXPECT_EQ(Error{}.debug(), R"(Error { code: 0, kind: Request, message: "", os_error: 0 })");
}

TEST(Classify, SortsFailuresIntoConnectTimeoutBodyAndDecode) {
  struct Case {
    CURLcode code;
    bool request_sent, headers_received;
    bool connect, timeout, body, decode;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, false, false, true, false, false, false},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, true, false, false, false},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, true, false, false, false},
      {CURLE_OPERATION_TIMEDOUT, false, false, true, true, false, false},  // connect time-out
      {CURLE_OPERATION_TIMEDOUT, true, false, false, true, false, false},  // waiting for the head
      {CURLE_OPERATION_TIMEDOUT, true, true, false, true, true, false},    // stalled stream
      {CURLE_RECV_ERROR, true, true, false, false, true, false},
      {CURLE_BAD_CONTENT_ENCODING, true, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    Error error = detail::classify({.code = c.code,
                                    .error_buffer = "",
                                    .os_errno = 0,
                                    .request_sent = c.request_sent,
                                    .headers_received = c.headers_received,
                                    .url = "http://example.test/"});
    SCOPED_TRACE(error.debug());
    EXPECT_EQ(error.code, static_cast<int>(c.code));
    EXPECT_EQ(error.connect, c.connect);
    EXPECT_EQ(error.timeout, c.timeout);
    EXPECT_EQ(error.body, c.body);
    EXPECT_EQ(error.decode, c.decode);
    // Without an error-buffer text the message is the code's text.
    EXPECT_EQ(error.message, curl_easy_strerror(c.code));
  }
}

TEST(HideUserinfo, ReplacesEveryFormOfTheUserInfo) {
  const std::string url = "http://alice:p%40ss%3Aword@example.test:8080/v1";
  std::string text =
      "alice:p%40ss%3Aword@example.test; user alice; raw p%40ss%3Aword; decoded p@ss:word; host example.test";
  std::string hidden = detail::hide_userinfo(text, url);
  for (const char* secret : {"alice", "p%40ss", "p@ss", "word"}) {
    EXPECT_EQ(hidden.find(secret), std::string::npos) << secret << " in " << hidden;
  }
  EXPECT_NE(hidden.find("host example.test"), std::string::npos) << hidden;
  EXPECT_EQ(detail::hide_userinfo("no secrets", "http://example.test/"), "no secrets");
}

}  // namespace
}  // namespace varnhold::upstream
