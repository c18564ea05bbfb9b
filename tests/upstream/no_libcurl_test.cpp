// The client in a process where libcurl cannot be loaded: a plain http:// URL of the common form
// is still served by the Beast engine, every request that needs libcurl (https, URLs only
// libcurl can read) fails with the loader's reason, nothing of it is sent, and the failure is
// logged once at ERROR. Its own executable: the library is loaded once per process, and this
// one must never have it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "log/log.hpp"
#include "upstream/client_harness.hpp"
#include "upstream/curl_api.hpp"

namespace varnhold::upstream {
namespace {

namespace asio = boost::asio;
using varnhold::testing::FakeConnection;
using varnhold::testing::FakeServer;
using varnhold::testing::ReceivedRequest;

using NoLibcurl = testing::ClientHarness;

TEST_F(NoLibcurl, RequestsFailWithTheReasonAndNothingIsSent) {
  detail::set_curl_library("libcurl-missing.so.4");
  std::vector<std::string> errors;
  log::set_level(log::Level::Warn);
  log::set_test_sink([&](log::Level level, std::string_view, std::string_view message) {
    if (level == log::Level::Error) errors.emplace_back(message);
  });
  FakeServer server([](const ReceivedRequest&, FakeConnection& conn) { conn.respond(200, "ok"); });
  const std::string reason = "cannot load libcurl: libcurl-missing.so.4: cannot open shared object file";

  auto client = make_client();  // the Beast engine needs no libcurl to be built
  auto task = [&]() -> asio::awaitable<void> {
    auto served = client->start(Request{server.url("/v1"), {{"content-type", "application/json"}}, "{}"});
    VARNHOLD_CO_ASSERT((co_await served->wait_headers()).has_value());
    EXPECT_EQ(served->status(), 200u);
    EXPECT_EQ((co_await served->read_all()).value_or("error"), "ok");

    const std::string plain = "http://svc-user:s3cret-pw@127.0.0.1:" + std::to_string(server.port()) + "/v1";
    for (const std::string& url : {plain, std::string("https://127.0.0.1:1/v1")}) {
      SCOPED_TRACE(url);
      auto transfer = client->start(Request{url, {{"content-type", "application/json"}}, "{}"});
      auto head = co_await transfer->wait_headers();
      VARNHOLD_CO_ASSERT(!head.has_value());
      EXPECT_THAT(head.error().message, ::testing::StartsWith(reason));
      EXPECT_FALSE(head.error().connect);
      EXPECT_EQ(head.error().message.find("s3cret"), std::string::npos);
      EXPECT_FALSE((co_await transfer->next_chunk()).has_value());
    }
  };
  run(task());

  Options forced = shared_options(std::chrono::seconds(30));
  forced.libcurl_only = true;
  auto refused = Client::create(io_.get_executor(), forced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::StartsWith(reason));

  log::set_test_sink(nullptr);
  log::set_level(log::Level::Off);
  EXPECT_EQ(server.connections_accepted(), 1u);  // the plain request's only
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors.front(), ::testing::StartsWith(reason));
}

}  // namespace
}  // namespace varnhold::upstream
