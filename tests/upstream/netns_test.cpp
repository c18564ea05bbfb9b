// Failures that need name resolution or unroutable addresses. They run only inside a
// private network namespace with nothing but loopback, so no traffic leaves the machine:
// the test re-runs this binary there, or skips when namespaces are not permitted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upstream/client_harness.hpp"

namespace varnhold::upstream {
namespace {

constexpr const char* kInsideVariable = "VARNHOLD_CLIENT_IN_NETNS";

int shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer;
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    if (output != nullptr) output->append(buffer.data(), got);
  }
  return ::pclose(pipe);
}

std::string self_path() {
  std::array<char, 4096> path{};
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : std::string();
}

using NetnsTest = testing::BothEngines;

TEST_P(NetnsTest, ResolutionAndRoutingFailuresAreConnectErrors) {
  if (std::getenv(kInsideVariable) == nullptr) {
    const std::string enter =
        "unshare --net --map-root-user sh -c 'ip link set lo up && exec \"$0\" \"$@\"' ";
    if (shell(enter + "true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "network namespaces are not permitted here";
    std::string output;
    int status = shell(std::string(kInsideVariable) + "=1 " + enter + self_path() +
                           " --gtest_filter=Engines/NetnsTest.ResolutionAndRoutingFailuresAreConnectErrors/" +
                           testing::engine_name({GetParam(), 0}) + " 2>&1",
                       &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  struct Case {
    const char* url;
    int code;
    const char* message_start;
  };
  const Case cases[] = {
      {"http://no-such-host.invalid/v1", 6, "Could not resolve host: no-such-host.invalid"},
      {"https://no-such-host.invalid/v1", 6, "Could not resolve host: no-such-host.invalid"},
      {"http://192.0.2.1:80/v1", 7, "Failed to connect to 192.0.2.1 port 80 after "},
  };
  auto client = make_client();
  auto task = [&]() -> boost::asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      auto transfer = client->start(Request{c.url, {}, "{}"});
      auto head = co_await transfer->wait_headers();
      VARNHOLD_CO_ASSERT(!head.has_value());
      EXPECT_EQ(head.error().code, c.code) << head.error().debug();
      EXPECT_TRUE(head.error().connect);
      EXPECT_FALSE(head.error().timeout);
      EXPECT_EQ(head.error().message.rfind(c.message_start, 0), 0u) << error_chain(head.error());
    }
  };
  run(task());
}

INSTANTIATE_TEST_SUITE_P(Engines, NetnsTest, ::testing::Bool(), testing::engine_name);

}  // namespace
}  // namespace varnhold::upstream
