// Display texts, diagnostic forms and the quoted form of configuration errors.

#include <gtest/gtest.h>

#include <cerrno>

#include "config/config_error.hpp"

namespace varnhold::config {
namespace {

// Fixes the exact texts that configuration errors produce, as tables of inputs and expected
// strings. The first table covers the quoting of arbitrary text; the second builds each error
// through its factory function and compares its kind, message, diagnostic form and list of causes.
// The quoting also appears inside the diagnostic forms, so a change to it can affect both tables.
TEST(Quoted, EscapesWhatIsNotPlainlyPrintable) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"varnhold.yaml", R"("varnhold.yaml")"},
      {"", R"("")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string_view("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xc2\x85|\xe2\x80\x8b", R"("\u{85}|\u{200b}")"},             // C1 control, zero-width space
      {"it's", R"("it's")"},
      {"bad\xff\xc3", R"("bad\x{ff}\x{c3}")"},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quoted(text), expected);
  }
}

TEST(ConfigErrorForms, EachVariantHasItsDisplayAndDiagnosticForm) {
  // The wording for system errors comes from the platform, here Linux, where EISDIR is 21. A parse
  // error without a position leaves out line and column in both forms. Errors that wrap no other
  // error have an empty list of causes.
  const struct {
    ConfigError error;
    ConfigError::Kind kind;
    std::string message;
    std::string diagnostic;
    std::vector<std::string> causes;
  } cases[] = {
      {ConfigError::file_read(std::error_code(EISDIR, std::system_category())),
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)",
       R"(FileRead(Os { code: 21, message: "Is a directory" }))",
       {"Is a directory (os error 21)"}},
      {ConfigError::file_read_invalid_data("stream did not contain valid UTF-8"),
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8",
       R"(FileRead(InvalidData("stream did not contain valid UTF-8")))",
       {"stream did not contain valid UTF-8"}},
      {ConfigError::parse(YamlError{"duplicate key", 3, 5}),
       ConfigError::Kind::Parse,
       "Failed to parse configuration: duplicate key at line 3 column 5",
       R"(Parse(Error { line: 3, column: 5, message: "duplicate key" }))",
       {"duplicate key at line 3 column 5"}},
      {ConfigError::parse(YamlError{"invalid YAML"}),
       ConfigError::Kind::Parse,
       "Failed to parse configuration: invalid YAML",
       R"(Parse(Error { message: "invalid YAML" }))",
       {"invalid YAML"}},
      {ConfigError::not_found(
           R"(Configuration file not found: "x.yaml". Create one from config/default.yaml)"),
       ConfigError::Kind::NotFound,
       R"(Configuration file not found: "x.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"x.yaml\". Create one from config/default.yaml"))",
       {}},
      {ConfigError::validation("server.bind must not be empty"),
       ConfigError::Kind::Validation,
       "Invalid configuration: server.bind must not be empty",
       R"(Validation("server.bind must not be empty"))",
       {}},
  };
  for (const auto& c : cases) {
    // The diagnostic text names the row when one of the checks fails.
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

}  // namespace
}  // namespace varnhold::config
