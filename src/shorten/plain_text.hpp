#pragma once
// Text that is not file contents although nothing else claims it: logs (test runs, builds, services) and
// JSON documents. Cutting the middle of a log hides its failures; cutting JSON breaks it.

#include <string_view>

namespace varnhold::shorten::detail {

// Whether `text` reads as a log, judged on its first and last lines: test runner lines (GoogleTest, CTest,
// pytest, go test, cargo test, Jest), compiler diagnostics, build steps, or lines that start with a
// timestamp or a log level.
bool looks_like_log(std::string_view text);

// Whether `text` is one JSON value or JSON lines: it starts with '{' or '[' and ends with '}' or ']'.
bool looks_like_json(std::string_view text);

}  // namespace varnhold::shorten::detail
