#pragma once
// Internal to the transport: the two protocol sessions the listener hands a connection to.
// Each takes the socket (bound to the connection's executor, which serialises its handlers) and
// the bytes already read from it, and when it was accepted (the header time-out runs from there).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/close_watch.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"

namespace varnhold::http::detail {

// `watch`, the worker's (null when connections run on strands of a shared loop), tells the
// session of its client's close.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string first_bytes,
                                         std::shared_ptr<Service> service, Limits limits,
                                         std::chrono::steady_clock::time_point accepted,
                                         std::shared_ptr<base::CloseWatch> watch);

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string first_bytes,
                                         std::shared_ptr<Service> service, Limits limits,
                                         std::chrono::steady_clock::time_point accepted,
                                         std::shared_ptr<base::CloseWatch> watch);

}  // namespace varnhold::http::detail
