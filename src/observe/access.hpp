#pragma once
// Who may read the observability endpoints (/metrics, /stats, the dashboard).

#include <boost/asio/ip/address.hpp>

#include <vector>

#include "observe/cidr.hpp"

namespace varnhold::observe {

// Loopback peers (127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z) always; any other
// peer only when a block of `allow` holds it. An IPv4-mapped peer is matched as the IPv4
// address it carries.
bool observability_allowed(const boost::asio::ip::address& peer, const std::vector<Cidr>& allow);

}  // namespace varnhold::observe
