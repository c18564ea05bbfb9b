#pragma once
// Accepting side of the transport: takes connections from a listening socket and
// serves each one as HTTP/1.1 or HTTP/2 (prior knowledge), told apart by the
// client's connection preface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/message.hpp"

namespace varnhold::http {

struct Limits {
  std::size_t max_header_bytes = 64 * 1024;
  std::uint32_t max_concurrent_streams = 128;
};

// Serves every connection accepted on `acceptor` (already bound and listening), each
// serialised on its own, until accepting fails with an error that is not per-connection,
// which is returned. Per-connection errors and failed accepts (EMFILE, ECONNABORTED, ...) never stop
// serving. Connections run on `workers` in turn, which must each be an io_context run by
// one thread (a connection and its handlers then stay on that thread), or, when none are
// given, on strands of the acceptor's executor.
boost::asio::awaitable<boost::system::error_code> serve(
    boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Service> service, Limits limits = {},
    std::vector<boost::asio::any_io_executor> workers = {});

}  // namespace varnhold::http
