#pragma once
// The outgoing HTTP client: per event loop, a libcurl multi handle driven by that loop and,
// for plain http:// URLs, a lighter Beast HTTP/1.1 engine, each with its connection pool
// (one set per worker thread in the service).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace varnhold::upstream {

// Header fields in order; response header names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Whole transfer, connecting through the last body byte. Zero means no limit.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  // Unset: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> idle_timeout;    // pooled connection closed after this idle time
  std::optional<std::chrono::seconds> keepalive_idle;  // TCP keep-alive probes after this idle time
  // Sends http:// URLs through libcurl too, instead of the lighter HTTP/1.1 engine.
  bool libcurl_only = false;
};

// Settings of the shared client every forwarding path uses.
Options shared_options(std::chrono::seconds total_timeout);

// A failed transfer. Messages never contain header values or credentials.
struct Error {
  std::string message;              // libcurl's error text, or its code's text when that is empty
  std::vector<std::string> causes;  // the code's text, then the operating system's error text if any
  bool connect = false;    // could not connect (refused, unreachable, resolution, connect time-out, TLS)
  bool timeout = false;    // a time-out, connect or total
  bool body = false;       // arose while the response body was read
  bool decode = false;     // content decoding failed
  bool cancelled = false;  // cancelled by the caller
  bool too_large = false;  // the body passed the limit the caller read it with
  int code = 0;            // CURLcode, 0 for errors found before curl ran
  int os_error = 0;        // errno of the last failed system call, 0 when none

  // Stable, readable one-line rendering for diagnostics ("debug:" parts of log lines).
  std::string debug() const;
};

// "msg → cause → cause".
std::string error_chain(const Error& error);

// "200 OK", "429 Too Many Requests"; a code without a registered name prints as the number.
std::string status_line(unsigned status);

// A request body sent as it is produced (uploads relayed as they arrive). A transfer pulls
// the next piece only once the previous one is on its way, so a slow upstream slows the
// producer. Pulled on the transfer's executor, which in the service is the thread that
// started the transfer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece, an empty string at the end. An Error ends the transfer with that error
  // (its connection closed, so the upstream sees the body cut short).
  virtual boost::asio::awaitable<std::expected<std::string, Error>> next() = 0;
  // The whole body's size when known in advance (sent as its length); else it goes chunked.
  virtual std::optional<std::uint64_t> length() const = 0;
};

struct Request {
  std::string url;
  Headers headers;
  std::string body;             // sent as the request body
  std::string method = "POST";  // as sent; GET and HEAD send no body
  std::shared_ptr<BodyStream> body_stream = nullptr;  // sent instead of `body` when set
};

// One request/response exchange. Methods other than cancel() are called by one
// coroutine at a time. Destroying it cancels a transfer still running; no callback
// of the transfer runs afterwards.
class Transfer {
 public:
  virtual ~Transfer() = default;

  // Completes when the status line and headers arrived, or with the error that
  // ended the transfer first.
  virtual boost::asio::awaitable<std::expected<void, Error>> wait_headers() = 0;
  virtual unsigned status() const = 0;
  virtual const Headers& headers() const = 0;

  // Next body chunk, nullopt at the end. While chunks wait unread the transfer is
  // paused, so memory per transfer stays bounded.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk() = 0;
  // What next_chunk would give, when it can be had without waiting (called on the transfer's
  // thread); otherwise nothing, and nothing is taken.
  virtual std::optional<std::expected<std::optional<std::string>, Error>> ready_chunk() { return std::nullopt; }
  // The whole remaining body.
  virtual boost::asio::awaitable<std::expected<std::string, Error>> read_all() = 0;
  // The whole remaining body if it is at most `limit` bytes. A body that grows past the limit
  // cancels the transfer at once and fails with `too_large` set and a message naming the limit;
  // no more than `limit` body bytes are ever held. This one reads chunk by chunk; the client's
  // own transfers gather them where they arrive.
  virtual boost::asio::awaitable<std::expected<std::string, Error>> read_all(std::size_t limit);
  // What read_all(limit) would give, when the transfer has already ended and it can be had
  // without waiting (called on the transfer's thread); otherwise nothing, and nothing is taken.
  virtual std::optional<std::expected<std::string, Error>> finished_body(std::size_t /*limit*/) {
    return std::nullopt;
  }

  // Thread-safe and idempotent: removes the transfer at once; pending waits
  // complete with an Error whose `cancelled` is set.
  virtual void cancel() = 0;

  // Most body bytes that ever waited unread at once (diagnostics and tests).
  virtual std::size_t queued_peak() const = 0;
};

// Body bytes a transfer buffers before it pauses until the reader takes them.
inline constexpr std::size_t kQueueLimit = 16 * 1024;

class Client {
 public:
  virtual ~Client() = default;

  // Builds a client on `executor` (an io_context that any number of threads may run; the
  // client's work goes through a strand). libcurl and its TLS library are initialised for the
  // first transfer that needs them (https://, or every transfer with `libcurl_only` or a proxy
  // set, in which case they are initialised here and a failure fails the call); a transfer that
  // needs them when they cannot be initialised fails with their message.
  // Clients and their transfers must be destroyed before that io_context.
  static std::expected<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor executor,
                                                                    Options options);

  // One set of connection pools per executor, each executor's io_context being run by one
  // thread (which serialises the pool's work without a strand). A transfer started on a
  // thread that is running one of these executors' io_context uses that one, so that a
  // request never hops between threads; transfers started elsewhere are spread round-robin.
  static std::expected<std::shared_ptr<Client>, std::string> create(
      std::span<const boost::asio::any_io_executor> executors, Options options);

  // Starts a POST at once. Invalid URLs and header values carrying CR, LF or NUL
  // surface as an Error from wait_headers(), before anything reaches the wire.
  virtual std::unique_ptr<Transfer> start(Request request) = 0;

  // Connections idle in the pools of the HTTP/1.1 engine (http:// upstreams), read from any
  // thread. libcurl keeps its own pool (https://) and does not say how many it holds.
  virtual std::size_t idle_connections() const { return 0; }
};

}  // namespace varnhold::upstream
