#pragma once
// The protocol-neutral request/response interface between the transport
// (HTTP/1.1 and HTTP/2 sessions) and the routes. Nothing above the transport
// sees a socket or a frame; nothing in the transport knows a route.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnhold::http {

// Header fields in order; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (lower case), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Raised once by the transport when the client goes away (connection closed or reset,
// HTTP/2 stream reset) while its request is being answered. The connection, its
// handler and the handler's upstream transfers all run on the connection's thread, so
// the signal is single-threaded: callbacks run on that thread, inside raise(), and
// must not block. A subscription dropped before raise() (or while it runs, before its
// turn) is never called, so a callback's target may be destroyed after it.
class ClientGone {
 public:
  using Callback = std::function<void()>;
  using Token = std::size_t;

  bool gone() const { return gone_; }
  // Runs `cb` once when the client goes; at once if already gone (and returns 0).
  Token subscribe(Callback cb);
  void unsubscribe(Token token);
  // Transport only; later calls do nothing.
  void raise();

 private:
  bool gone_ = false;
  Token next_ = 1;
  std::vector<std::pair<Token, Callback>> callbacks_;
};

// Binds a callback to a ClientGone for its lifetime; unsubscribes on destruction.
class GoneSubscription {
 public:
  GoneSubscription() = default;
  GoneSubscription(std::shared_ptr<ClientGone> signal, ClientGone::Callback cb);
  GoneSubscription(GoneSubscription&&) noexcept;
  GoneSubscription& operator=(GoneSubscription&&) noexcept;
  GoneSubscription(const GoneSubscription&) = delete;
  GoneSubscription& operator=(const GoneSubscription&) = delete;
  ~GoneSubscription();

 private:
  std::shared_ptr<ClientGone> signal_;
  ClientGone::Token token_ = 0;
};

struct RequestHead {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path with any query, as sent
  Headers headers;
  int http_version = 11;  // 11 or 20
};

// One pull of a streamed body.
struct BodyEvent {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;  // Data only

  static BodyEvent chunk(std::string d) { return {Kind::Data, std::move(d)}; }
  static BodyEvent end() { return {Kind::End, {}}; }
  static BodyEvent error() { return {Kind::Error, {}}; }
};

// A request body handed to the route as it arrives (Service::streams_body), for bodies too
// large to hold. Pulled on the connection's thread, one pull at a time; the connection reads
// no further than the bytes it holds until the next pull, so a slow reader slows the client.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Data, then End. Error when the client went away, the body was malformed, or its bytes
  // passed the route's limit (too_large()); nothing is pulled after End or Error.
  virtual boost::asio::awaitable<BodyEvent> next() = 0;
  virtual bool too_large() const = 0;
  // The declared length (Content-Length), when the client gave one.
  virtual std::optional<std::uint64_t> length() const = 0;
};

struct Request {
  RequestHead head;
  std::string body;             // only for routes that asked for it, at most the limit
  bool body_too_large = false;  // the declared length or the bytes read passed the limit
  // Set instead of `body` for routes that stream it; a body refused by its declared length
  // is not streamed (body_too_large is set instead).
  std::shared_ptr<RequestBody> body_stream;
  std::shared_ptr<ClientGone> gone = std::make_shared<ClientGone>();
  boost::asio::ip::address peer;  // the client's address (unspecified when unknown)
};

// A body produced later, chunk by chunk. The transport pulls the next chunk only
// after the previous one was handed to the socket, so a slow client slows the
// producer. After End or Error it is not pulled again. Dropping it early (client
// gone) must be safe at any point between pulls.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyEvent> next() = 0;
  // The body's exact size when known before it is produced (a relayed answer that declared
  // it). HTTP/1.1 then sends it with content-length, the head together with the first chunk;
  // a body that ends short of it or runs past it ends abnormally.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

struct Response {
  unsigned status = 200;
  Headers headers;                     // sent in this order
  std::string body;                    // fixed body (ignored when `stream` is set)
  std::unique_ptr<BodySource> stream;  // streamed body: HTTP/1.1 chunked, HTTP/2 DATA frames;
                                       // an Error ends it abnormally (close / RST_STREAM)
};

// The application side, implemented by the routes.
class Service {
 public:
  virtual ~Service() = default;
  // Body bytes the route wants for this head; 0 means the body is read and discarded.
  virtual std::size_t body_limit(const RequestHead& head) const = 0;
  // True when the route takes this head's body as it arrives (Request::body_stream), at most
  // body_limit() bytes, instead of whole.
  virtual bool streams_body(const RequestHead& /*head*/) const { return false; }
  // Answers one request. Runs on the connection's executor; must not throw.
  virtual boost::asio::awaitable<Response> handle(Request request) = 0;
  // A client connection was accepted (+1) or has ended (-1). Any worker thread.
  virtual void connections_changed(int /*delta*/) {}
};

}  // namespace varnhold::http
