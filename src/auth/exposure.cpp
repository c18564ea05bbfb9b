/*
 * Decides at start-up whether the bind address and the configured upstream keys go together. The
 * bind text is cut down to its host, which is compared with localhost and then parsed as IPv4 and
 * IPv6; no name is looked up. Three cases pass silently: the keys mode, a loopback bind, and no
 * upstream keys. What remains gives a warning in open mode and an error in any other.
 */
#include "auth/exposure.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace varnhold::auth {

namespace {

// The host part of "host:port", "[v6]:port", "[v6]", a bare v6 address or a bare host.
std::string_view host_of(std::string_view bind) {
  if (!bind.empty() && bind.front() == '[') {
    const auto close = bind.find(']');
    // Without a closing bracket the rest of the text is taken as the host.
    return close == std::string_view::npos ? bind.substr(1) : bind.substr(1, close - 1);
  }
  const auto first = bind.find(':');
  if (first != std::string_view::npos && bind.find(':', first + 1) == std::string_view::npos)
    return bind.substr(0, first);  // one colon: host:port
  return bind;                     // none, or a bare IPv6 address
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool is_loopback_bind(std::string_view bind) {
  const std::string_view host = host_of(bind);
  if (equals_ignoring_case(host, "localhost")) return true;
  // Leaves at least one zero byte after the copied host, which inet_pton needs as its terminator.
  // No valid address is longer.
  if (host.size() >= INET6_ADDRSTRLEN) return false;
  std::array<char, INET6_ADDRSTRLEN> text{};
  std::copy(host.begin(), host.end(), text.begin());
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.data(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.data(), bytes.data()) != 1) return false;
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kLoopback) return true;
  const bool v4_mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                         bytes[10] == 0xff && bytes[11] == 0xff;
  return v4_mapped && bytes[12] == 127;
}

std::expected<std::optional<std::string>, std::string> check_exposure(const config::Config& config) {
  if (config.auth.mode == "keys" || is_loopback_bind(config.server.bind)) return std::nullopt;
  // An upstream whose api_key is present but empty does not count.
  const bool upstream_keys = std::ranges::any_of(
      config.upstreams, [](const config::UpstreamConfig& u) { return u.api_key && !u.api_key->empty(); });
  if (!upstream_keys) return std::nullopt;
  const std::string exposed = fmt::format(
      "server.bind {} is reachable from other machines and upstream keys are configured", config.server.bind);
  if (config.auth.mode == "open")
    return fmt::format("{}; auth.mode: open lets anyone who reaches it use them", exposed);
  return std::unexpected(fmt::format("{}; set auth.mode: keys, or auth.mode: open to allow this", exposed));
}

}  // namespace varnhold::auth
