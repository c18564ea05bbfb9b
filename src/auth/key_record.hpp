#pragma once
// One access key as the keys file holds it (its digest, never the key) and the rules about
// its fields: names, model lists and UTC days.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/digest.hpp"

namespace varnhold::auth {

// The model-list word for the local route, and the one that allows every model.
inline constexpr std::string_view kLocalModel = "local";
inline constexpr std::string_view kAnyModel = "*";

// What `keys add` sets besides the name.
struct KeyLimits {
  // Request model names the key may use; "local" allows the local route, "*" every model.
  // Empty: the local route only.
  std::vector<std::string> models;
  std::optional<std::uint64_t> daily_tokens;  // input and output tokens per UTC day
  std::optional<std::uint64_t> rpm;           // requests per minute
  std::optional<std::chrono::sys_days> expires;  // the first UTC day the key is refused

  bool operator==(const KeyLimits&) const = default;
};

struct KeyRecord {
  std::string name;
  Digest digest{};
  std::vector<std::string> models;
  std::optional<std::uint64_t> daily_tokens, rpm;
  std::optional<std::chrono::sys_days> expires;
  bool revoked = false;

  bool operator==(const KeyRecord&) const = default;
};

// Whether a request for `model` may go where it goes: a local-route request when the list
// is empty or holds "local" or the model; a remote one when the list holds the model or "*".
bool model_allowed(const std::vector<std::string>& models, std::string_view model, bool local_route) noexcept;

// A key name: 1 to 64 of A-Z a-z 0-9 . _ - ; otherwise the reason.
std::expected<void, std::string> check_name(std::string_view name);
// "a,b , c" as its non-empty trimmed items; an empty item ("a,,b") or a control character is
// an error.
std::expected<std::vector<std::string>, std::string> parse_models(std::string_view text);
// "YYYY-MM-DD" as a valid calendar day.
std::optional<std::chrono::sys_days> parse_day(std::string_view text);
std::string format_day(std::chrono::sys_days day);

}  // namespace varnhold::auth
