/*
 * Turns the API and route enums into their text names and back through two tables, and reads the
 * wall clock in milliseconds.
 */
#include "ledger/row.hpp"

#include <array>
#include <chrono>

namespace varnhold::ledger {
namespace {
// The enum value is the index, so the order here must match the enum's declaration.
constexpr std::array<std::string_view, 4> kApis = {"chat", "responses", "messages", "forward"};
constexpr std::array<std::string_view, kRouteCount> kRoutes = {"local", "remote", "bypass", "cache"};
}  // namespace

std::string_view name(Api api) noexcept {
  return kApis[static_cast<std::size_t>(api)];
}
std::string_view name(Route route) noexcept {
  return kRoutes[static_cast<std::size_t>(route)];
}

std::int64_t now_ms() noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Compares exactly, case included; unknown text gives nullopt, not a default.
std::optional<Api> parse_api(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kApis.size(); ++i)
    if (kApis[i] == text) return static_cast<Api>(i);
  return std::nullopt;
}

std::optional<Route> parse_route(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRoutes.size(); ++i)
    if (kRoutes[i] == text) return static_cast<Route>(i);
  return std::nullopt;
}

}  // namespace varnhold::ledger
