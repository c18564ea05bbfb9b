/*
 * Checks what Error reports when built from plain text, from a carried error, from a configuration
 * error and from an operating system error code. Results are read back through status(), code(),
 * message(), causes() and diagnostic(), so the literals here fix exact prefixes, quoting and
 * nesting. The tests share no state and can run in any order.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

namespace varnhold {
namespace {

TEST(ErrorTest, StatusCodeAndMessagePerKind) {
  struct Case {
    Error::Kind kind;
    unsigned status;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {Error::Kind::Llm, 502, "LLM_ERROR", "LLM inference error: x"},
      {Error::Kind::Intent, 500, "INTENT_ERROR", "Intent classification error: x"},
      {Error::Kind::Image, 422, "IMAGE_ERROR", "Image processing error: x"},
      {Error::Kind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: x"},
      {Error::Kind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: x"},
      {Error::Kind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: x"},
      {Error::Kind::Routing, 500, "ROUTING_ERROR", "Routing error: x"},
      {Error::Kind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: x"},
  };
  for (const auto& c : cases) {
    Error e = Error::text(c.kind, "x");
    // A failed EXPECT does not stop the loop, so the row's code is streamed to tell which kind had
    // the wrong status.
    EXPECT_EQ(e.status(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_TRUE(e.causes().empty());
  }
  const CarriedError carried{"boom", "Boom", {"inner"}};
  EXPECT_EQ(Error::http(carried).status(), 502u);
  EXPECT_EQ(Error::http(carried).message(), "HTTP request error: boom");
  EXPECT_EQ(Error::json(carried).status(), 400u);
  EXPECT_EQ(Error::json(carried).code(), "JSON_ERROR");
  EXPECT_EQ(Error::io(carried).status(), 500u);
  // The carried message comes first and its own causes follow, whereas the text errors above have
  // none.
  EXPECT_EQ(Error::io(carried).causes(), (std::vector<std::string>{"boom", "inner"}));
  EXPECT_EQ(Error::io(carried).diagnostic(), "Io(Boom)");
}

TEST(ErrorTest, ConfigErrorsNestTheirMessages) {
  Error e = Error::config(config::ConfigError::validation("Invalid bind address: invalid socket address syntax"));
  EXPECT_EQ(e.status(), 500u);
  // Two prefixes stack up: the outer one from Error, the inner one from the validation error it
  // wraps.
  EXPECT_EQ(e.message(), "Configuration error: Invalid configuration: Invalid bind address: invalid socket address syntax");
  EXPECT_EQ(e.diagnostic(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

TEST(ErrorTest, DiagnosticOfTextPayloadIsQuoted) {
  EXPECT_EQ(Error::upstream("a \"b\" \\ c").diagnostic(), R"(Upstream("a \"b\" \\ c"))");
}

TEST(ErrorTest, OsErrorCarriesCodeAndText) {
  auto carried = os_error(std::error_code(98, std::system_category()));
  EXPECT_EQ(carried.message, "Address already in use (os error 98)");
  // The diagnostic keeps number and text as separate fields, without the "(os error 98)" suffix of
  // the message.
  EXPECT_EQ(Error::io(carried).diagnostic(), R"(Io(Os { code: 98, message: "Address already in use" }))");
}

}  // namespace
}  // namespace varnhold
