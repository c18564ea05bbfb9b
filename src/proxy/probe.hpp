#pragma once
// Background TCP reachability probe of an upstream host, started after a failed
// remote send. Its outcome is only logged.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// "host:port" to probe for a base URL: the URL's host (user information removed, an
// IPv6 address kept in brackets) with the URL's own port, or 443 when it names none.
std::string probe_address(std::string_view url);

// Starts a detached task that opens one TCP connection to `address` ("host:port"),
// closes it at once and logs the outcome; returns immediately.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string address,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace varnhold::proxy
