/*
 * Decides whether a peer address may read the observability endpoints, by reducing it to one
 * address family and testing it against the allowed blocks.
 */
#include "observe/access.hpp"

#include <algorithm>

namespace varnhold::observe {

bool observability_allowed(const boost::asio::ip::address& peer, const std::vector<Cidr>& allow) {
  boost::asio::ip::address address = peer;
  // Must precede the loopback test, which for IPv6 recognises only ::1 and would miss
  // ::ffff:127.0.0.1.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = address.to_v6().to_v4();  // dual-stack sockets report IPv4 peers this way
  if (address.is_loopback()) return true;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::ranges::any_of(allow, [&](const Cidr& block) { return block.contains(true, bytes.data()); });
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::ranges::any_of(allow, [&](const Cidr& block) { return block.contains(false, bytes.data()); });
}

}  // namespace varnhold::observe
