/*
 * Renders an error from two independent parts: the kind selects a row of a constant table, which
 * gives name, prefix, status and code, while the payload supplies the text. The factories fix both
 * at construction, and message, causes and diagnostic each visit the payload, so they agree on
 * what it holds. Nothing here changes an Error once it is built.
 */
#include "error/error.hpp"


#include <array>
#include <cstring>
#include <fmt/format.h>

namespace varnhold {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// Rows stand in the order of Error::Kind, because info() indexes by the enum's value without a
// check. Timeout has value 7, so it reads the eighth row and gets status 504. A new kind needs its
// row at the same position and a larger array size.
constexpr std::array<KindInfo, 12> kKinds{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Merges lambdas into one visitor. std::visit must accept every alternative, so a payload type
// added to the variant fails to compile until each visit handles it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

CarriedError os_error(const std::error_code& ec) {
  std::string text = ec.message();
  // The text is quoted only in the diagnostic; doubled braces print as single ones.
  return CarriedError{
      .message = fmt::format("{} (os error {})", text, ec.value()),
      .diagnostic = fmt::format("Os {{ code: {}, message: {} }}", ec.value(), config::quoted(text)),
      .causes = {},
  };
}

Error Error::config(config::ConfigError e) { return Error(Kind::Config, std::move(e)); }
Error Error::http(CarriedError e) { return Error(Kind::Http, std::move(e)); }
Error Error::json(CarriedError e) { return Error(Kind::Json, std::move(e)); }
Error Error::io(CarriedError e) { return Error(Kind::Io, std::move(e)); }
Error Error::text(Kind kind, std::string text) { return text_error(kind, std::move(text)); }
Error Error::text_error(Kind kind, std::string text) { return Error(kind, std::move(text)); }

std::string_view Error::kind_name() const { return info(kind_).name; }
unsigned Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }

std::string Error::message() const {
  std::string out(info(kind_).prefix);
  std::visit(Overloaded{
                 [&](const std::string& s) { out += s; },
                 [&](const CarriedError& c) { out += c.message; },
                 [&](const config::ConfigError& c) { out += c.message(); },
             },
             payload_);
  return out;
}

// A plain text payload yields an empty list, since message() already contains that text. The other
// payloads put their own message first, without the kind's prefix.
std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  std::visit(Overloaded{
                 [](const std::string&) {},
                 [&](const CarriedError& c) {
                   out.push_back(c.message);
                   out.insert(out.end(), c.causes.begin(), c.causes.end());
                 },
                 [&](const config::ConfigError& c) {
                   out.push_back(c.message());
                   // Kept in a local so that begin and end come from the same container.
                   auto more = c.causes();
                   out.insert(out.end(), more.begin(), more.end());
                 },
             },
             payload_);
  return out;
}

std::string Error::diagnostic() const {
  std::string inner = std::visit(Overloaded{
                                     [](const std::string& s) { return config::quoted(s); },
                                     [](const CarriedError& c) { return c.diagnostic; },
                                     [](const config::ConfigError& c) { return c.diagnostic(); },
                                 },
                                 payload_);
  return fmt::format("{}({})", kind_name(), inner);
}

}  // namespace varnhold
