/*
 * Checks when check_exposure lets a configuration start, warns about it or refuses it. Each test
 * builds a Config with make_config and reads a two-layer result: an error is a refusal, a value
 * holding text is a warning, and a value holding nothing is silence. The table test crosses bind
 * address, upstream key and auth mode, and the other two pin the refusal text and the case of an
 * empty key.
 */
#include "auth/exposure.hpp"

#include <gtest/gtest.h>

namespace varnhold::auth {
namespace {

// The keyless upstream is always first and the keyed one second, so a check that looked only at
// the first would fail the table.
config::Config make_config(std::string bind, bool upstream_key, std::string mode) {
  config::Config c;
  c.server.bind = std::move(bind);
  c.auth.mode = std::move(mode);
  config::UpstreamConfig plain;
  plain.name = "plain";
  c.upstreams.push_back(plain);
  if (upstream_key) {
    config::UpstreamConfig keyed;
    keyed.name = "keyed";
    keyed.api_key = "sk-upstream-secret";
    c.upstreams.push_back(keyed);
  }
  return c;
}

TEST(CheckExposure, BindByUpstreamKeysByMode) {
  enum Outcome { Quiet, Warn, Refuse };
  struct Case {
    const char* bind;
    bool upstream_key;
    const char* mode;
    Outcome outcome;
  };
  // Refusal takes three things at once: an exposed bind, an upstream key and mode off. Changing
  // any one of them gives Quiet or, for mode open, Warn. An IPv4 address mapped into IPv6 is
  // judged by the IPv4 part.
  const Case cases[] = {
      {"127.0.0.1:8080", true, "off", Quiet},
      {"127.1.2.3:8080", true, "off", Quiet},
      {"localhost:8080", true, "off", Quiet},
      {"LocalHost:8080", true, "off", Quiet},
      {"[::1]:8080", true, "off", Quiet},
      {"[::ffff:127.0.0.1]:8080", true, "off", Quiet},
      {"0.0.0.0:8080", true, "off", Refuse},
      {"[::]:8080", true, "off", Refuse},
      {"192.168.1.20:8080", true, "off", Refuse},
      {"128.0.0.1:8080", true, "off", Refuse},  // not 127/8
      {"[::2]:8080", true, "off", Refuse},
      {"[::ffff:10.0.0.1]:8080", true, "off", Refuse},
      {"example.org:8080", true, "off", Refuse},  // any other name is taken as exposed
      {"0.0.0.0:8080", true, "open", Warn},
      {"0.0.0.0:8080", true, "keys", Quiet},
      {"0.0.0.0:8080", false, "off", Quiet},
      {"0.0.0.0:8080", false, "open", Quiet},
      {"127.0.0.1:8080", true, "open", Quiet},
  };
  for (const Case& c : cases) {
    // Every row runs the same assertions, so the trace is what names the failing one. A failed
    // ASSERT also ends the test and skips the later rows.
    SCOPED_TRACE(testing::Message() << c.bind << " key=" << c.upstream_key << " mode=" << c.mode);
    const auto result = check_exposure(make_config(c.bind, c.upstream_key, c.mode));
    switch (c.outcome) {
      case Quiet:
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->has_value());
        break;
      case Warn:
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        EXPECT_NE((*result)->find(c.bind), std::string::npos);
        break;
      case Refuse:
        ASSERT_FALSE(result.has_value());
        break;
    }
  }
}

TEST(CheckExposure, RefusalNamesTheBindAndBothWaysOut) {
  const auto result = check_exposure(make_config("0.0.0.0:8080", true, "off"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "server.bind 0.0.0.0:8080 is reachable from other machines and upstream keys are configured; "
            "set auth.mode: keys, or auth.mode: open to allow this");
  EXPECT_EQ(result.error().find("sk-upstream-secret"), std::string::npos);
}

TEST(CheckExposure, AnEmptyUpstreamKeyIsNoCredential) {
  auto c = make_config("0.0.0.0:8080", false, "off");
  c.upstreams.front().api_key = "";
  // Rules out a refusal only; a warning would pass as well.
  EXPECT_TRUE(check_exposure(c).has_value());
}

}  // namespace
}  // namespace varnhold::auth
