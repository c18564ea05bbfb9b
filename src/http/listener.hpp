#pragma once
// Accepting side of the transport: takes connections from a listening socket and
// serves each one as HTTP/1.1 or HTTP/2 (prior knowledge), told apart by the
// client's connection preface.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/message.hpp"

namespace varnhold::http {

struct Limits {
  std::size_t max_header_bytes = 32 * 1024;  // a larger HTTP/1.1 head gets 431, an HTTP/2 one a reset
  std::uint32_t max_concurrent_streams = 128;
  // Time-outs of client connections; zero means none. An expired connection is closed
  // (HTTP/2 after a GOAWAY); one with a request being answered never expires.
  // The request head (HTTP/1.1), or the client preface and SETTINGS (HTTP/2), from the accept on.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request; an HTTP/2 connection with no open stream.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // A request body of which no byte arrived for this long.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
};

// Connections the transport ended for abusing the protocol, since the start of the process.
struct AbuseCounters {
  std::atomic<std::uint64_t> rapid_resets{0};     // HTTP/2 streams reset faster than allowed
  std::atomic<std::uint64_t> control_floods{0};   // HTTP/2 WINDOW_UPDATE / PRIORITY frames without a request
  std::atomic<std::uint64_t> ack_floods{0};       // HTTP/2 SETTINGS / PING whose acknowledgements piled up
  std::atomic<std::uint64_t> header_floods{0};    // HTTP/2 header blocks in too many CONTINUATION frames
  std::atomic<std::uint64_t> framing_refused{0};  // HTTP/1.1 requests with an ambiguous body framing
};
AbuseCounters& abuse_counters();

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
