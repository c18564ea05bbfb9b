// Rendering of client errors for messages and diagnostics.

#include <fmt/format.h>

#include <string>

#include "base/http_status.hpp"
#include "upstream/http_client.hpp"
#include "config/config_error.hpp"

namespace varnhold::upstream {
namespace {

// Joins the names of the set flags with '|' in the fixed order below, so a connect time-out with
// both flags set gives "Connect|Timeout". With no flag set the result is "Request", never an empty
// string.
std::string kinds(const Error& error) {
  std::string out;
  auto add = [&out](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(error.cancelled, "Cancelled");
  add(error.connect, "Connect");
  add(error.timeout, "Timeout");
  add(error.body, "Body");
  add(error.decode, "Decode");
  add(error.too_large, "TooLarge");
  return out.empty() ? "Request" : out;
}

}  // namespace

std::string Error::debug() const {
  // Doubled braces print as single literal ones.
  return fmt::format("Error {{ code: {}, kind: {}, message: {}, os_error: {} }}", code, kinds(*this),
                     config::quoted(message), os_error);
}

std::string error_chain(const Error& error) {
  std::string out = error.message;
  // Views the message, then the latest cause kept; both belong to `error`, which outlives the
  // loop, so nothing is copied.
  std::string_view last = error.message;
  for (const auto& cause : error.causes) {
    // A cause that only repeats what was said adds nothing ("Couldn't connect to server" twice).
    if (cause.empty() || cause == last || std::string_view(error.message).ends_with(cause)) continue;
    out += " \u2192 ";
    out += cause;
    last = cause;
  }
  return out;
}

std::string status_line(unsigned status) {
  const std::string_view reason = base::reason_phrase(status);
  // Branching on an empty reason avoids a trailing space after the number.
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace varnhold::upstream
