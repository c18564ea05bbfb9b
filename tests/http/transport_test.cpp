// The transport against real clients on loopback: curl for HTTP/1.1 and h2c, raw sockets
// for what curl will not send.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.hpp"
#include "http/log_throttle.hpp"
#include "http/message.hpp"

namespace varnhold::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Body limit of the "/limited" route. The limit is inclusive: 16 bytes are echoed back with status
// 200, 17 give 413. Several tests spell out a 16-byte body by hand ("0123456789abcdef", chunk size
// "10" in hex), so changing this value means changing those too.
constexpr std::size_t kLimit = 16;
// Size of an EndlessSource chunk. Tests turn a count of pulls into bytes with it, for example 30
// chunks of "/steady" make 491520 bytes.
constexpr std::size_t kChunk = 16 * 1024;

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests it once.
  return done();
}

// Suspends the calling coroutine, not its thread, so other handlers of the same io_context keep
// running while a source or handler waits.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  // The error goes into `ec` and is dropped: a cancelled timer ends the wait early instead of
  // throwing out of the coroutine.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What the test service saw; shared between the server threads and the test.
struct Record {
  // The counters are atomic because server threads change them while the test thread polls them,
  // mostly through eventually().
  std::atomic<int> gone_seen{0};      // handlers or producers that saw the client go
  std::atomic<int> pulls{0};          // next() calls of streamed bodies
  std::atomic<int> client_chunks{0};  // chunks the client has received (gates /gated)
  // Raised on entry to TestService::handle(), before the route is looked at. A value of 0
  // therefore proves that the transport refused a request on its own.
  std::atomic<int> handled{0};
  std::atomic<bool> too_large{false};
};

// Streams `count` chunks, each only after the client has received the one before.
class GatedSource : public BodySource {
 public:
  GatedSource(std::shared_ptr<Record> record, int count) : record_(std::move(record)), count_(count) {}
  // With count 3 it takes four pulls: three give "chunk0" to "chunk2", the fourth gives the end.
  // The wait compares the chunks already sent with those the client reports, so the first chunk
  // goes out at once (0 < 0 is false) and the second waits until client_chunks reaches 1.
  asio::awaitable<BodyEvent> next() override {
    record_->pulls++;
    if (sent_ == count_) co_return BodyEvent::end();
    while (record_->client_chunks.load() < sent_) co_await sleep_for(2ms);
    // The newline marks the end of a chunk for the client, which counts newlines because the
    // transport may split or merge chunks on the way.
    co_return BodyEvent::chunk("chunk" + std::to_string(sent_++) + "\n");
  }

 private:
  std::shared_ptr<Record> record_;
  int count_;
  int sent_ = 0;
};

// Produces a chunk every `pace`, forever, unless the client goes; `fail_after` ends it with an
// error instead, `end_after` with its end.
class EndlessSource : public BodySource {
 public:
  // A negative `fail_after` or `end_after` switches that ending off; a `pace` of zero produces as
  // fast as the transport pulls.
  EndlessSource(std::shared_ptr<Record> record, std::shared_ptr<ClientGone> gone, int fail_after,
                std::chrono::milliseconds pace, int end_after = -1)
      : record_(std::move(record)),
        gone_(std::move(gone)),
        fail_after_(fail_after),
        end_after_(end_after),
        pace_(pace) {}
  // Streaming routes report a lost client here: the transport drops the source, and the signal
  // tells whether the client had gone by then. A source dropped after a normal end with the client
  // still there leaves gone_seen alone.
  ~EndlessSource() override {
    if (gone_->gone()) record_->gone_seen++;
  }
  // Both endings are tested before the pause and before the count goes up. With fail_after 2,
  // pulls one and two give chunks and pull three the error, so pulls ends at 3; with end_after 30,
  // the 31st pull ends the stream without another pause.
  asio::awaitable<BodyEvent> next() override {
    record_->pulls++;
    if (fail_after_ >= 0 && produced_ == fail_after_) co_return BodyEvent::error();
    if (end_after_ >= 0 && produced_ == end_after_) co_return BodyEvent::end();
    if (pace_.count() > 0) co_await sleep_for(pace_);
    ++produced_;
    co_return BodyEvent::chunk(std::string(kChunk, 'x'));
  }

 private:
  std::shared_ptr<Record> record_;
  // Shared ownership keeps the signal alive until the destructor has read it, even if the request
  // that brought it is gone.
  std::shared_ptr<ClientGone> gone_;
  int fail_after_;
  int end_after_;
  std::chrono::milliseconds pace_;
  int produced_ = 0;
};

// Two chunks ("hello " and "world") under a declared size that may not match them, then the
// end or (`fails`) an error.
class SizedSource : public BodySource {
 public:
  SizedSource(std::shared_ptr<Record> record, std::uint64_t declared, bool fails)
      : record_(std::move(record)), declared_(declared), fails_(fails) {}
  // Reports the size the route asked for, whatever next() delivers. The two chunks make 11 bytes,
  // so 11 is honest, 12 promises too much and 8 too little.
  std::optional<std::uint64_t> length() const override { return declared_; }
  asio::awaitable<BodyEvent> next() override {
    record_->pulls++;
    // The third pull and any later one take the default branch, so the ending is repeated rather
    // than running past the data.
    switch (produced_++) {
      case 0:
        co_return BodyEvent::chunk("hello ");
      case 1:
        co_return BodyEvent::chunk("world");
      default:
        co_return fails_ ? BodyEvent::error() : BodyEvent::end();
    }
  }

 private:
  std::shared_ptr<Record> record_;
  std::uint64_t declared_;
  bool fails_;
  int produced_ = 0;
};

// Routes of the test: "/limited" reads up to kLimit body bytes, everything else drops its body.
class TestService : public Service {
 public:
  explicit TestService(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  // Compares the whole target, so "/limited" with a query would get 0 as well. It has to agree
  // with handle(), which looks at the body on the same exact target and nowhere else.
  std::size_t body_limit(const RequestHead& head) const override {
    return head.target == "/limited" ? kLimit : 0;
  }

  asio::awaitable<Response> handle(Request request) override {
    record_->handled++;
    const std::string& target = request.head.target;
    Response response;
    // The service sends back what it was given, so a client can check the method and version after
    // the transport parsed them. The version is a plain number: "11" for HTTP/1.1, "20" for
    // HTTP/2.
    response.headers = {{"content-type", "text/plain"},
                        {"x-method", request.head.method},
                        {"x-version", std::to_string(request.head.http_version)}};
    // The lookup uses the lower-case name, so x-echo appears in the answer when the transport has
    // lower-cased the client's "X-Test".
    if (auto agent = find_header(request.head.headers, "x-test"))
      response.headers.emplace_back("x-echo", *agent);
    if (target == "/limited") {
      // The transport decides that a body is too large; the service still runs and chooses the
      // answer, which is why such requests count in `handled`.
      if (request.body_too_large) {
        record_->too_large = true;
        response.status = 413;
        response.body = "too large";
      } else {
        response.body = "got:" + request.body;
      }
    } else if (target == "/wait") {
      // Answers after 10 s unless the client goes first.
      auto deadline = Clock::now() + 10s;
      while (!request.gone->gone() && Clock::now() < deadline) co_await sleep_for(5ms);
      // Asks the signal again, because the loop also ends at the deadline: a wait that ran its
      // full time must not count as a lost client.
      if (request.gone->gone()) record_->gone_seen++;
      response.body = "late";
    } else if (target == "/gated") {
      response.stream = std::make_unique<GatedSource>(record_, 3);
    } else if (target == "/endless") {
      response.stream = std::make_unique<EndlessSource>(record_, request.gone, -1, 0ms);
    } else if (target == "/paced") {
      response.stream = std::make_unique<EndlessSource>(record_, request.gone, -1, 20ms);
    } else if (target == "/steady") {
      // Three seconds of small chunks, one every 100 ms.
      response.stream = std::make_unique<EndlessSource>(record_, request.gone, -1, 100ms, 30);
    } else if (target == "/broken") {
      response.stream = std::make_unique<EndlessSource>(record_, request.gone, 2, 0ms);
    } else if (target.starts_with("/sized/")) {
      // "/sized/" has 7 characters, so "/sized/11" declares 11 bytes. The number must be there and
      // be decimal, or std::stoull throws.
      response.stream = std::make_unique<SizedSource>(record_, std::stoull(target.substr(7)), false);
    } else if (target.starts_with("/sized-failing/")) {
      // "/sized-failing/" has 15 characters. It does not begin with "/sized/", so the branch above
      // cannot catch it.
      response.stream = std::make_unique<SizedSource>(record_, std::stoull(target.substr(15)), true);
    } else if (target == "/empty") {
      response.status = 204;
    } else {
      response.body = "hello";
    }
    co_return response;
  }

 private:
  std::shared_ptr<Record> record_;
};

// The listener on 127.0.0.1:0 with two workers, each an io_context run by a thread of its own,
// as the server runs it.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so a
  // client may connect before the threads below run; its connection waits in the backlog until
  // serve() accepts it.
  TestServer(std::shared_ptr<Service> service, Limits limits) {
    for (auto& io : io_) io = std::make_unique<asio::io_context>();
    acceptor_.emplace(*io_[0], asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<asio::any_io_executor> workers{io_[0]->get_executor(), io_[1]->get_executor()};
    // The detached coroutine works on the member acceptor by reference, so the acceptor has to
    // stay in place until both threads have stopped.
    asio::co_spawn(*io_[0], serve(*acceptor_, std::move(service), limits, workers), asio::detached);
    for (auto& io : io_) {
      // Without a guard, run() returns once a context has nothing to do. The second context starts
      // out idle, so its thread would end before the first connection was handed to it.
      guards_.emplace_back(io->get_executor());
      threads_.emplace_back([&context = *io] { context.run(); });
    }
  }
  // The order matters: stop() makes run() return without waiting for open connections, and the
  // joins ensure that no thread still uses what is destroyed afterwards. The posted close may not
  // get its turn before the stop; resetting the acceptor closes it in any case.
  ~TestServer() {
    asio::post(*io_[0], [this] { acceptor_->close(); });
    for (auto& io : io_) io->stop();
    for (auto& t : threads_) t.join();
    // A guard reports to its context when it is destroyed, so the guards must go before the
    // contexts.
    guards_.clear();
    // The acceptor's loop goes first: its pending accept holds a socket of the other loop's.
    acceptor_.reset();
    // Destroying a context also destroys the handlers still queued in it and the coroutines
    // suspended on them. Their sources and handlers may still touch the Record, which they share
    // ownership of.
    for (auto& io : io_) io.reset();
  }
  unsigned short port() const { return acceptor_->local_endpoint().port(); }

 private:
  std::array<std::unique_ptr<asio::io_context>, 2> io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Http2 stands for HTTP/2 in clear text with prior knowledge: the client starts with the HTTP/2
// preface, without an upgrade from HTTP/1.1.
enum class Protocol { Http1, Http2 };

// `code` tells how the transfer ended and `status` what the response head said; they are
// independent, since a stream that breaks midway has status 200 and an error code. `connects`
// counts connections opened for this transfer, so 0 means an existing one was reused.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  long connects = 0;
};

// One curl easy handle (one connection, reused over HTTP/1.1).
class Client {
 public:
  Client(unsigned short port, Protocol protocol) : port_(port), handle_(curl_easy_init()) {
    curl_easy_setopt(
        handle_, CURLOPT_HTTP_VERSION,
        protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // Turns a transport that stalls into a curl error after 10 s instead of a test that hangs. A
    // test may override it through handle().
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 10000L);
    // Keeps curl from using signals for its time-outs, which matters because one test runs a
    // Client on a second thread.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
  ~Client() { curl_easy_cleanup(handle_); }
  // The curl handle has a single owner; a copy would clean it up twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURL* handle() { return handle_; }

  // Blocks until the transfer ends. `body` must stay alive until then, and a null `body` differs
  // from an empty one: an empty string is sent as a request body of length zero. `on_data` sees
  // the data as it arrives and aborts the transfer by returning false.
  Reply request(const std::string& method, const std::string& path, const std::string* body = nullptr,
                std::function<bool(std::string_view)> on_data = {}) {
    Reply reply;
    on_data_ = std::move(on_data);
    reply_ = &reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (body != nullptr) {
      // curl keeps this pointer and does not copy the data. The explicit size below lets the body
      // be empty or contain zero bytes.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "GET") {
      // The handle remembers its options between requests, so a GET after a POST has to take the
      // body away again.
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    // Replaces just the method word of the request; whether a body is sent was settled above. For
    // HEAD the override is removed, because NOBODY already selects that method.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method == "HEAD" ? nullptr : method.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::on_write);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    // The callbacks run on this thread inside this call. `reply_` points to a local variable, so
    // it holds for that long and is cleared before returning.
    reply.code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.connects);
    reply_ = nullptr;
    return reply;
  }

 private:
  // curl passes 1 as the element size, so `n` alone is the number of bytes.
  static std::size_t on_write(char* data, std::size_t, std::size_t n, void* self) {
    auto* client = static_cast<Client*>(self);
    client->reply_->body.append(data, n);
    // Returning less than `n` makes curl stop with CURLE_WRITE_ERROR. The piece that led to the
    // abort is already in the reply's body.
    if (client->on_data_ && !client->on_data_(std::string_view(data, n))) return 0;  // abort
    return n;
  }
  // Collects the head as text. curl presents HTTP/2 headers in the same "name: value" form, so
  // tests can search the text alike for both protocols.
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* self) {
    static_cast<Client*>(self)->reply_->headers.append(data, n);
    return n;
  }

  unsigned short port_;
  CURL* handle_;
  Reply* reply_ = nullptr;
  std::function<bool(std::string_view)> on_data_;
};

// A blocking loopback socket with bounded reads.
class RawSocket {
 public:
  explicit RawSocket(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Has to come before connect(), because the TCP window scaling is agreed on while connecting.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // recv() gives up after 200 ms, so read_until() gets to look at its condition and its deadline
    // even when the server is silent.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Bounds a send to a server that has stopped reading: it fails after about 5 s instead of
    // blocking the test.
    timeval send_limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  // True when the kernel took all the bytes in one call; a short write counts as a failure and is
  // not continued. MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE
  // would end the test program.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // May be called repeatedly: the descriptor becomes -1, so the destructor does not close a number
  // that has meanwhile been given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends `bytes` and closes the sending side in one segment (the FIN rides on the bytes), so
  // that the server learns of both from one readiness event.
  bool send_and_shut(std::string_view bytes) {
    // TCP_CORK holds back a partly filled segment. The shutdown then pushes it out together with
    // the FIN.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const bool sent = send(bytes);
    // The shutdown stands first in the expression so that it happens even when the send failed.
    return ::shutdown(fd_, SHUT_WR) == 0 && sent;
  }
  // Reads until `done` holds for what was read, the peer closes, or `limit` passes.
  // `closed` tells whether the peer closed (end of input or reset).
  std::string read_until(const std::function<bool(const std::string&)>& done, bool* closed = nullptr,
                         std::chrono::milliseconds limit = 5s) {
    std::string got;
    auto deadline = Clock::now() + limit;
    if (closed != nullptr) *closed = false;
    char buf[16384];
    // The condition is tested before the first recv(), so one that accepts an empty string returns
    // without reading. The deadline is looked at between reads, so a call can run past `limit` by
    // up to one 200 ms read.
    while (Clock::now() < deadline && !done(got)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Reached at the end of input or on a real error such as a reset. A read that merely timed
        // out or was interrupted goes round the loop again.
        if (closed != nullptr) *closed = true;
        break;
      }
    }
    return got;
  }
  std::string read_to_close(bool* closed, std::chrono::milliseconds limit = 5s) {
    // The condition never holds, so reading ends with the peer's close or the limit; `closed`
    // tells the two apart.
    return read_until([](const std::string&) { return false; }, closed, limit);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A minimal HTTP/2 client on nghttp2 for what curl cannot do: several streams on one
// connection, resetting one stream.
class H2Client {
 public:
  struct StreamState {
    int status = 0;
    std::string body;
    bool closed = false;
    // The HTTP/2 error code the stream closed with; 0 means it ended normally. It has meaning once
    // `closed` is true.
    std::uint32_t error = 0;
  };

  // The callbacks find their client through the user pointer, which is `this`; the object must
  // therefore stay where it is, and copying is deleted. They run inside nghttp2 calls made by
  // pump_until(), on the caller's thread, so the maps need no lock.
  explicit H2Client(unsigned short port) : socket_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<H2Client*>(user)->streams_[frame->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* user) {
          static_cast<H2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
          auto& state = static_cast<H2Client*>(user)->streams_[id];
          state.closed = true;
          state.error = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          // Keeps the code of the latest GOAWAY; a code of 0 still differs from none, because the
          // member is optional.
          if (frame->hd.type == NGHTTP2_GOAWAY)
            static_cast<H2Client*>(user)->goaway_ = frame->goaway.error_code;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    // The session has its own copy of the callbacks, so this object can be deleted at once.
    nghttp2_session_callbacks_del(cbs);
    // Queues the SETTINGS frame without sending it. The connection preface and this frame go out
    // with the first flush, that is with the first get(), post() or pump_until().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return socket_.connected(); }
  void close() { socket_.close(); }
  // The error code of the server's GOAWAY, once one came.
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  bool peer_closed() const { return peer_closed_; }

  // Holds pointers into the caller's strings. Without the NO_COPY flags nghttp2 copies name and
  // value while the request is submitted, so the strings need to live just that long. The casts
  // satisfy the C interface, which does not write through them.
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  // With `shut`, the client's sending side closes right with the request.
  std::int32_t get(const std::string& path, bool shut = false) {
    std::array<nghttp2_nv, 4> nva{nv(":method", "GET"), nv(":path", path), nv(":scheme", "http"),
                                  nv(":authority", "localhost")};
    // With no data provider the HEADERS frame also ends the stream, so the server knows at once
    // that the request has no body. Stream ids of a client are odd: 1, 3, 5 and so on.
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    flush(shut);
    return id;
  }

  // A POST whose body is sent in DATA frames without a declared length.
  std::int32_t post(const std::string& path, std::string body) {
    std::array<nghttp2_nv, 4> nva{nv(":method", "POST"), nv(":path", path), nv(":scheme", "http"),
                                  nv(":authority", "localhost")};
    // The pair holds the body and how much of it has been read. nghttp2 may ask for more during
    // later flushes, when flow control allows it, so the pair must outlive this call; the
    // unique_ptr keeps its address fixed when the vector grows.
    auto& upload =
        uploads_.emplace_back(std::make_unique<std::pair<std::string, std::size_t>>(std::move(body), 0));
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* state = static_cast<std::pair<std::string, std::size_t>*>(source->ptr);
      // Gives what fits or what is left: with 10 bytes left and room for 16384, n is 10.
      std::size_t n = std::min(length, state->first.size() - state->second);
      std::memcpy(buf, state->first.data() + state->second, n);
      state->second += n;
      // The end is flagged together with the last bytes, so no further call is needed. An empty
      // body ends on the first call with n = 0.
      if (state->second == state->first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    flush();
    return id;
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Creates a default entry for an id not seen yet, so a test can ask about a stream before its
  // answer comes. References into the map stay valid when other streams are added.
  StreamState& stream(std::int32_t id) { return streams_[id]; }

  // Exchanges frames until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    // Stops as soon as the peer has closed. This also preserves peer_closed_, because read_until()
    // resets its flag at the start of a call.
    while (!done() && !peer_closed_ && Clock::now() < deadline) {
      flush();
      // Returns with the first bytes, so `done` is looked at again after each piece of input, or
      // after a short wait if nothing came.
      std::string got =
          socket_.read_until([](const std::string& g) { return !g.empty(); }, &peer_closed_, 50ms);
      if (!got.empty()) {
        // Runs the callbacks registered in the constructor, which update streams_ and goaway_. It
        // may also queue replies, such as acknowledgements and window updates, that the next flush
        // sends.
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(got.data()), got.size());
      }
    }
    // Sends what the last input caused to be queued; without it the server could wait for an
    // acknowledgement until the next call.
    flush();
    return done();
  }

 private:
  // Sends what the session has queued; with `shut`, closes the sending side in the same segment.
  void flush(bool shut = false) {
    const std::uint8_t* data = nullptr;
    std::string out;
    for (;;) {
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      // The memory behind `data` is valid until the next nghttp2_session_mem_send() call, so it is
      // copied. Gathering everything first also lets the frames leave in one send.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (shut) {
      socket_.send_and_shut(out);
    } else if (!out.empty()) {
      socket_.send(out);
    }
  }

  RawSocket socket_;
  nghttp2_session* session_ = nullptr;
  std::optional<std::uint32_t> goaway_;
  bool peer_closed_ = false;
  std::map<std::int32_t, StreamState> streams_;
  std::vector<std::unique_ptr<std::pair<std::string, std::size_t>>> uploads_;
};

// Tells when a raw HTTP/1.1 answer is all there, so that a test need not wait for a close on a
// connection that is kept alive.
bool has_complete_response(const std::string& got) {
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = got.find("content-length: ");
  // Without a length in the head, the end of the head counts as the end of the answer; a match
  // beyond `end` belongs to the body. The name is searched in lower case, so another spelling
  // counts as no length.
  if (cl == std::string::npos || cl > end) return true;
  return got.size() >= end + 4 + std::stoul(got.substr(cl + 16));
}

// The error code of the first GOAWAY frame in `bytes` (server frames, after its preface).
std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  // The step through unsigned char keeps bytes from 0x80 up from turning into huge values by sign
  // extension.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // Walks from frame to frame: a header of 9 bytes has a 24-bit length first and the type at
  // offset 3. Input cut off within a frame ends the loop and gives nullopt.
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::uint32_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    if (byte(at + 3) == NGHTTP2_GOAWAY && at + 9 + 8 <= bytes.size()) {
      // The payload of a GOAWAY starts with 4 bytes of last stream id, and the 4 bytes of error
      // code follow, highest byte first.
      const std::size_t code = at + 9 + 4;
      return byte(code) << 24 | byte(code + 1) << 16 | byte(code + 2) << 8 | byte(code + 3);
    }
    at += 9 + length;
  }
  return std::nullopt;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = std::make_shared<Record>();
    // Tests count on both numbers: a header field of 8000 bytes is refused with 431, and of twelve
    // waiting HTTP/2 streams eight reach the service.
    server_ = std::make_unique<TestServer>(std::make_shared<TestService>(record_), Limits{4096, 8});
  }
  unsigned short port() const { return server_->port(); }
  // The old server is gone before the new one starts. The Record stays, so counters go on from
  // where they were, and clients must be made after this call because the new server picks its own
  // port.
  void restart(Limits limits) {
    server_.reset();
    server_ = std::make_unique<TestServer>(std::make_shared<TestService>(record_), limits);
  }

  // The number of pulls once they stop growing for 100 ms, or nullopt if they never do.
  std::optional<int> settled_pulls(std::chrono::milliseconds limit) const {
    std::optional<int> settled;
    eventually(
        [&] {
          // Compares two readings 100 ms apart. Zero is not accepted as settled, because a stream
          // that has not started yet does not grow either.
          int before = record_->pulls.load();
          std::this_thread::sleep_for(100ms);
          if (before > 0 && record_->pulls.load() == before) settled = before;
          return settled.has_value();
        },
        limit);
    return settled;
  }

  std::shared_ptr<Record> record_;
  std::unique_ptr<TestServer> server_;
};

// The fixture for tests that must hold for both protocols; GetParam() picks the client's protocol
// and, where they differ, the expected result.
class BothProtocols : public TransportTest, public ::testing::WithParamInterface<Protocol> {};

INSTANTIATE_TEST_SUITE_P(Transport, BothProtocols, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

TEST(ClientGoneTest, CallbacksRunOnceAndUnsubscribedOnesNever) {
  auto signal = std::make_shared<ClientGone>();
  int first = 0;
  int second = 0;
  GoneSubscription kept(signal, [&] { ++first; });
  {
    GoneSubscription dropped(signal, [&] { ++second; });
  }
  GoneSubscription moved;
  // Assigning from a temporary must carry the registration over: the temporary's destructor may
  // neither drop the callback nor leave it registered twice.
  moved = GoneSubscription(signal, [&] { ++first; });
  signal->raise();
  signal->raise();
  EXPECT_TRUE(signal->gone());
  // One call from `kept` and one from `moved`. The second raise() adds nothing, otherwise this
  // would be 4.
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  int late = 0;
  GoneSubscription after(signal, [&] { ++late; });  // already gone: runs at once
  EXPECT_EQ(late, 1);
}

// A repeated name yields its first value, and a missing one an empty optional.
TEST(FindHeaderTest, FirstValueOfLowerCaseName) {
  Headers headers{{"accept", "a"}, {"x-two", "1"}, {"x-two", "2"}};
  EXPECT_EQ(find_header(headers, "x-two"), "1");
  EXPECT_EQ(find_header(headers, "accept"), "a");
  EXPECT_FALSE(find_header(headers, "missing"));
}

TEST_P(BothProtocols, FixedBodiesForEveryMethod) {
  const std::string expected_version = GetParam() == Protocol::Http1 ? "11" : "20";
  struct Case {
    std::string method;
    std::string path;
    // No value means a request without a body, an empty string a request with a body of zero
    // length.
    std::optional<std::string> body;
    long status;
    std::string reply_body;
  };
  const std::vector<Case> cases = {
      {"GET", "/anything?q=1", std::nullopt, 200, "hello"},
      {"POST", "/limited", "0123456789abcdef", 200, "got:0123456789abcdef"},
      {"PUT", "/limited", "", 200, "got:"},
      {"DELETE", "/x", std::nullopt, 200, "hello"},
      {"HEAD", "/x", std::nullopt, 200, ""},
      {"GET", "/empty", std::nullopt, 204, ""},
  };
  // A new client for each case, so options set for one method cannot carry over into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Client client(port(), GetParam());
    Reply reply = client.request(c.method, c.path, c.body ? &*c.body : nullptr);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply_body);
    EXPECT_NE(reply.headers.find("x-method: " + c.method), std::string::npos) << reply.headers;
    EXPECT_NE(reply.headers.find("x-version: " + expected_version), std::string::npos);
    if (c.method == "HEAD") {
      // HEAD must announce the 5 bytes of "hello" that a GET would bring, while the body stays
      // empty.
      EXPECT_NE(reply.headers.find("content-length: 5"), std::string::npos);
    }
  }
}

TEST_P(BothProtocols, RequestHeadersReachTheServiceInLowerCase) {
  Client client(port(), GetParam());
  curl_slist* list = curl_slist_append(nullptr, "X-Test: Value");
  curl_easy_setopt(client.handle(), CURLOPT_HTTPHEADER, list);
  Reply reply = client.request("GET", "/x");
  // curl uses the list without copying it, so it is freed after the request and the handle makes
  // no further request here.
  curl_slist_free_all(list);
  // Shows two things: the name was found in lower case, and the value kept its capital letter.
  EXPECT_NE(reply.headers.find("x-echo: Value"), std::string::npos) << reply.headers;
}

TEST_P(BothProtocols, BodyOverTheLimitIsFlaggedAndNotBuffered) {
  Client client(port(), GetParam());
  // 17 bytes is the smallest body over the limit, and curl declares its length, so the size is
  // known from the head.
  const std::string over(kLimit + 1, 'b');
  Reply reply = client.request("POST", "/limited", &over);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(record_->too_large);
}

TEST_P(BothProtocols, HugeBodyOnADiscardingRouteIsAnswered) {
  Client client(port(), GetParam());
  // "/health" has a limit of 0 and the service does not look at the body, so 5 MiB must be dropped
  // without failing the request.
  const std::string huge(5 * 1024 * 1024, 'h');
  Reply reply = client.request("POST", "/health", &huge);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  if (GetParam() == Protocol::Http1) {
    // Reuse shows that the whole body was taken off the connection; leftover bytes would be read
    // as the start of this request.
    Reply again = client.request("GET", "/health");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.connects, 0) << "the connection should stay usable";
  }
}

TEST_P(BothProtocols, StreamedChunksArriveAsProduced) {
  Client client(port(), GetParam());
  // The producer makes chunk n+1 only after the client holds chunk n: a transport that
  // held chunks back would stall here until curl's time-out.
  Reply reply = client.request("GET", "/gated", nullptr, [this](std::string_view data) {
    // This runs while the transfer is going on and is what lets GatedSource make its next chunk.
    // Counting newlines is right even if one piece of data holds two chunks or half of one.
    record_->client_chunks += static_cast<int>(std::count(data.begin(), data.end(), '\n'));
    return true;
  });
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "chunk0\nchunk1\nchunk2\n");
  if (GetParam() == Protocol::Http1) {
    EXPECT_NE(reply.headers.find("transfer-encoding: chunked"), std::string::npos);
  }
  EXPECT_EQ(record_->pulls.load(), 4);  // three chunks and the end, nothing after
}

TEST_P(BothProtocols, StreamOfKnownSizeIsSentWithItsLength) {
  Client client(port(), GetParam());
  // Over HTTP/1.1 twice: the connection stays usable (curl cannot reuse an h2c one).
  const int requests = GetParam() == Protocol::Http1 ? 2 : 1;
  for (int i = 0; i < requests; ++i) {
    Reply reply = client.request("GET", "/sized/11");
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, "hello world");
    if (GetParam() == Protocol::Http1) {
      EXPECT_NE(reply.headers.find("content-length: 11"), std::string::npos) << reply.headers;
      // A known size must replace chunked coding, not come on top of it.
      EXPECT_EQ(reply.headers.find("transfer-encoding"), std::string::npos) << reply.headers;
      EXPECT_EQ(reply.connects, i == 0 ? 1 : 0);
    }
  }
  EXPECT_EQ(record_->pulls.load(), 3 * requests);  // the end was pulled before the last byte went out
}

TEST_F(TransportTest, Http1StreamNotMatchingItsSizeEndsAbnormally) {
  // Ends short of its size: all it had is sent. Runs past it: nothing beyond is sent. Fails
  // after its last bytes: those are held back, the client never holds a complete body.
  for (auto [path, body] : {std::pair{"/sized/12", "hello world"}, std::pair{"/sized/8", "hello "},
                            std::pair{"/sized-failing/11", "hello "}}) {
    // In numbers: 12 declared and 11 sent leaves 1 missing. With 8 declared, "hello " makes 6 and
    // "world" would make 11, so it is not sent at all. With 11 declared and a failure, "world" is
    // held back and the client has 6 of 11.
    Client client(port(), Protocol::Http1);
    Reply reply = client.request("GET", path);
    // The server can signal the mismatch after the head has gone out just by closing early, which
    // curl reports as a partial file. That is why the next request needs a new connection.
    EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE) << path;
    EXPECT_EQ(reply.body, body) << path;
    Reply next = client.request("GET", "/x");  // on a new connection
    EXPECT_EQ(next.body, "hello");
    EXPECT_EQ(next.connects, 1) << path;
  }
}

TEST_P(BothProtocols, ErrorEndsTheStreamAbnormally) {
  Client client(port(), GetParam());
  Reply reply = client.request("GET", "/broken");
  // The head went out before the source failed, so the status can no longer show the error; the
  // way the stream ends has to.
  EXPECT_EQ(reply.status, 200);
  // Over HTTP/1.1 the connection ends without the closing chunk; over HTTP/2 the stream is reset
  // with an error code.
  EXPECT_EQ(reply.code, GetParam() == Protocol::Http1 ? CURLE_PARTIAL_FILE : CURLE_HTTP2_STREAM);
  EXPECT_GT(reply.body.size(), 0u);
  // An upper bound only: two chunks were produced before the error, and the client need not have
  // received all of them.
  EXPECT_LE(reply.body.size(), 2 * kChunk);
  EXPECT_EQ(record_->pulls.load(), 3);
}

TEST_P(BothProtocols, ClientGoneWhileTheHandlerWaits) {
  {
    Client client(port(), GetParam());
    // Replaces the 10 s of the constructor, so curl gives up long before "/wait" would answer by
    // itself.
    curl_easy_setopt(client.handle(), CURLOPT_TIMEOUT_MS, 300L);
    Reply reply = client.request("GET", "/wait");
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  }  // curl closes the connection here at the latest
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
}

TEST_P(BothProtocols, ClientGoneWhileStreamingStopsThePulls) {
  {
    Client client(port(), GetParam());
    int chunks = 0;
    // Aborts on the third piece of data. The pieces are curl's, so a 16 KiB chunk may account for
    // more than one.
    Reply reply = client.request("GET", "/paced", nullptr, [&](std::string_view) { return ++chunks < 3; });
    EXPECT_EQ(reply.code, CURLE_WRITE_ERROR);
  }
  // The source counts a lost client in its destructor, so from here on there is no source left
  // that could be pulled.
  ASSERT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
  int pulls = record_->pulls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(record_->pulls.load(), pulls) << "no pull after the client went";
}

TEST_P(BothProtocols, ConnectionKeepsServingAfterAnError) {
  Client client(port(), GetParam());
  EXPECT_EQ(client.request("GET", "/broken").status, 200);
  // A second client, and so a second connection, while the first is still open after its failed
  // stream.
  Client next(port(), GetParam());
  Reply reply = next.request("GET", "/x");
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "hello");
}

TEST_F(TransportTest, Http1KeepsTheConnectionAlive) {
  Client client(port(), Protocol::Http1);
  for (int i = 0; i < 3; ++i) {
    Reply reply = client.request("GET", "/x");
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.connects, i == 0 ? 1 : 0);
  }
}

TEST_F(TransportTest, Http1ClosesAfterATooLargeBody) {
  Client client(port(), Protocol::Http1);
  const std::string exact(kLimit, 'a');
  // A body of exactly the limit leaves the connection open, so the close that follows is due to
  // the larger body alone.
  EXPECT_EQ(client.request("POST", "/limited", &exact).status, 200);
  const std::string over(kLimit + 1, 'a');
  Reply refused = client.request("POST", "/limited", &over);
  EXPECT_EQ(refused.status, 413);
  // The client must be told of the close, since the rest of a refused body must not be taken for
  // the next request.
  EXPECT_NE(refused.headers.find("connection: close"), std::string::npos);
  Reply after = client.request("GET", "/x");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.connects, 1) << "a new connection was needed";
}

TEST_F(TransportTest, Http1ChunkedBodyPassingTheLimitIsFlagged) {
  RawSocket socket(port());
  ASSERT_TRUE(socket.connected());
  // The first chunk is hex 10, 16 bytes, and fills the limit exactly; the single byte of the
  // second passes it. No length is declared, so this shows while reading and not in the head.
  socket.send(
      "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n");
  bool closed = false;
  std::string got = socket.read_to_close(&closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_TRUE(closed);
}

TEST_F(TransportTest, Http1PipelinedRequestsAreAnsweredInOrder) {
  RawSocket socket(port());
  // All three requests leave in one send, so the server gets the later ones before it has answered
  // the first. The last asks for a close, which ends the read below.
  socket.send(
      "GET /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nA"
      "GET /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nB"
      "GET /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nC");
  bool closed = false;
  std::string got = socket.read_to_close(&closed);
  auto a = got.find("got:A");
  auto b = got.find("got:B");
  auto c = got.find("got:C");
  ASSERT_NE(c, std::string::npos) << got;
  // Also covers a missing answer: find() then gives npos, the largest value, and one of the two
  // comparisons fails.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(closed);
}

TEST_F(TransportTest, Http1AnswersExpectContinueBeforeTheBody) {
  RawSocket socket(port());
  socket.send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim =
      socket.read_until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  // Full equality, so nothing of the final answer may come before the body has been sent.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  socket.send("abc");
  std::string got = socket.read_until(has_complete_response);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("got:abc"));
}

TEST_F(TransportTest, Http1DeclaredTooLargeIsRefusedWithoutContinue) {
  RawSocket socket(port());
  socket.send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  bool closed = false;
  std::string got = socket.read_to_close(&closed);
  // The first thing to arrive must be the 413; an interim "100 Continue" would invite the client
  // to send 100000 bytes that are not wanted.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_TRUE(closed);
}

TEST_F(TransportTest, MalformedRequestsAreRefusedBeforeTheService) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 "},
      {"headers too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"bad chunk size", "POST /limited HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(port());
    socket.send(c.bytes);
    bool closed = false;
    std::string got = socket.read_to_close(&closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_TRUE(closed);
  }
  // None of the requests reached the service; the transport wrote these answers itself.
  EXPECT_EQ(record_->handled.load(), 0);
  Client client(port(), Protocol::Http1);
  EXPECT_EQ(client.request("GET", "/x").status, 200);
}

// Connections that wait in the backlog before the acceptor first runs are taken in batches;
// each is served, with more of them than one batch, on strands and on worker contexts.
TEST(ListenerTest, EveryConnectionOfABurstIsServed) {
  constexpr int kConnections = 150;
  for (const bool use_workers : {false, true}) {
    SCOPED_TRACE(use_workers ? "worker contexts" : "strands");
    // Neither context runs until all sockets have connected and sent. The kernel completes the
    // connections meanwhile, which is what fills the backlog.
    asio::io_context io;
    asio::io_context other;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<asio::any_io_executor> workers;
    // An empty list makes the listener use the acceptor's own context, with strands; otherwise
    // connections are spread over the two contexts.
    if (use_workers) workers = {io.get_executor(), other.get_executor()};
    auto record = std::make_shared<Record>();
    asio::co_spawn(io, serve(acceptor, std::make_shared<TestService>(record), Limits{}, workers),
                   asio::detached);

    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (int i = 0; i < kConnections; ++i) {
      sockets.push_back(std::make_unique<RawSocket>(acceptor.local_endpoint().port()));
      ASSERT_TRUE(sockets.back()->connected());
      ASSERT_TRUE(sockets.back()->send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Keep both threads running while they have no work, above all `other`, which gets no
    // connection at all in the first round.
    auto io_guard = asio::make_work_guard(io);
    auto other_guard = asio::make_work_guard(other);
    std::thread io_thread([&] { io.run(); });
    std::thread other_thread([&] { other.run(); });
    int answered = 0;
    for (auto& socket : sockets) {
      std::string got = socket->read_until(has_complete_response);
      if (got.starts_with("HTTP/1.1 200") && got.ends_with("hello")) ++answered;
    }
    EXPECT_EQ(answered, kConnections);
    sockets.clear();
    asio::post(io, [&] { acceptor.close(); });
    io.stop();
    other.stop();
    io_thread.join();
    other_thread.join();
  }
}

TEST_F(TransportTest, Http1ClientGoneWhileTheHandlerWaitsOnARawSocket) {
  RawSocket socket(port());
  socket.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closes only once the handler is waiting, so the test covers a loss during the wait and not one
  // before the request was read.
  ASSERT_TRUE(eventually([&] { return record_->handled.load() == 1; }));
  socket.close();
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
}

// A client that sends its next request and closes its end in one segment: the request is read
// in one go that leaves the close unseen by later readiness events, and still the close is
// noticed while the request waits.
TEST_F(TransportTest, Http1ClientClosingItsEndWithItsNextRequestIsSeenGone) {
  RawSocket socket(port());
  socket.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(socket.read_until(has_complete_response), ::testing::EndsWith("hello"));
  std::this_thread::sleep_for(50ms);  // the server waits for the next request by now
  ASSERT_TRUE(socket.send_and_shut("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Two requests were handled: the plain one and the one that came together with the close.
  ASSERT_TRUE(eventually([&] { return record_->handled.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
}

TEST_F(TransportTest, Http1SlowReaderHoldsTheProducerBack) {
  // A small receive buffer makes the client's side fill up quickly, so that back pressure reaches
  // the producer soon.
  RawSocket socket(port(), 4096);
  socket.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing is read: the socket buffers fill and the pulls must stop.
  const auto settled = settled_pulls(5s);
  ASSERT_TRUE(settled.has_value());
  // 16 MiB is 1024 chunks: generous room for kernel buffers, yet far below what an unchecked
  // producer would reach in the time allowed.
  EXPECT_LT(static_cast<std::size_t>(*settled) * kChunk, 16u * 1024 * 1024) << "unbounded buffering";
  // The producer is stuck behind a full connection at this point, and the loss of the client must
  // still reach it.
  socket.close();
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
}

TEST_F(TransportTest, Http2SlowReaderHoldsTheProducerBack) {
  // The client takes the first bytes and then stops reading until released.
  std::atomic<bool> release{false};
  // curl delivers data inside request(), so a callback that blocks needs its own thread while the
  // test watches the pulls. Its 8 s outlast the 6 s of settled_pulls(), so the client does not
  // resume reading during the measurement.
  std::thread reader([&] {
    Client client(port(), Protocol::Http2);
    client.request("GET", "/endless", nullptr, [&](std::string_view) {
      auto deadline = Clock::now() + 8s;
      while (!release && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  const auto settled = settled_pulls(6s);
  release = true;
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  reader.join();
  ASSERT_TRUE(settled.has_value()) << "the producer kept being pulled";
  EXPECT_LT(static_cast<std::size_t>(*settled) * kChunk, 16u * 1024 * 1024) << "unbounded buffering";
}

TEST_F(TransportTest, BrokenHttp2PrefaceDoesNotHurtOtherConnections) {
  const std::string preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
  // The explicit length in the second input is needed because its bytes include zeros, at which a
  // plain string literal would stop.
  const std::vector<std::string> inputs = {
      preface + std::string(64, '\xff'),                                 // garbage frames
      preface + std::string("\x00\x00\x04\x01\x00\x00\x00\x00\x00", 9),  // truncated settings
      std::string(preface.substr(0, 10)) + "garbage",                    // a preface that goes wrong
  };
  for (const auto& input : inputs) {
    RawSocket socket(port());
    socket.send(input);
    bool closed = false;
    socket.read_to_close(&closed, 3s);
    EXPECT_TRUE(closed);
  }
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    Client client(port(), protocol);
    EXPECT_EQ(client.request("GET", "/x").body, "hello");
  }
}

TEST_F(TransportTest, Http2RequestsOfOneConnectionRunConcurrently) {
  H2Client client(port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) client.get("/wait");
  // A "/wait" takes 10 s by itself, so three handled requests within 5 s mean that they run side
  // by side.
  EXPECT_TRUE(client.pump_until([&] { return record_->handled.load() == 3; }));
  client.close();  // connection loss: every open request is abandoned
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 3; }, 2s));
}

// As over HTTP/1.1: a client whose last frames and close arrive in one segment is seen gone.
TEST_F(TransportTest, Http2ClientClosingItsEndWithItsLastFramesIsSeenGone) {
  H2Client client(port());
  const std::int32_t first = client.get("/x");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(first).closed; }));
  std::this_thread::sleep_for(50ms);  // the server waits for more frames by now
  // Sends the request and the close together. The answer to the first request has been read by
  // then, so nothing else is on its way.
  client.get("/wait", true);
  ASSERT_TRUE(eventually([&] { return record_->handled.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return record_->gone_seen.load() == 1; }, 2s));
}

TEST_F(TransportTest, Http2StreamsBeyondTheLimitWait) {
  H2Client client(port());
  // Each get() flushes right away and no input is read in between, so all twelve requests leave
  // before the client has seen the server's settings.
  for (int i = 0; i < 12; ++i) client.get("/wait");
  // The condition never holds, so this simply exchanges frames for 300 ms, far less than a "/wait"
  // needs to finish and make room for another.
  client.pump_until([] { return false; }, 300ms);
  EXPECT_EQ(record_->handled.load(), 8);
}

TEST_F(TransportTest, Http2ResetStreamRaisesGoneOnlyForThatStream) {
  H2Client client(port());
  std::int32_t waiting = client.get("/wait");
  std::int32_t streaming = client.get("/paced");
  // Both streams must be under way before they are reset: the handler is waiting and the source
  // has been pulled at least twice.
  ASSERT_TRUE(client.pump_until([&] { return record_->handled.load() == 2 && record_->pulls.load() > 1; }));
  client.reset(waiting);
  client.reset(streaming);
  // One count comes from the "/wait" handler and one from the destructor of the "/paced" source.
  EXPECT_TRUE(client.pump_until([&] { return record_->gone_seen.load() == 2; }));
  int pulls = record_->pulls.load();
  // A burst of resets on the same connection, then a normal request on it.
  for (int i = 0; i < 20; ++i) client.reset(client.get("/wait"));
  std::int32_t normal = client.get("/x");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(normal).closed; }));
  EXPECT_EQ(client.stream(normal).status, 200);
  EXPECT_EQ(client.stream(normal).body, "hello");
  EXPECT_EQ(record_->pulls.load(), pulls);
}

TEST_F(TransportTest, Http2BodyWithoutALengthIsCutAtTheLimit) {
  H2Client client(port());
  std::int32_t exact = client.post("/limited", std::string(kLimit, 'e'));
  // 64 KiB is one byte more than the initial HTTP/2 window of 65535, so the first flush cannot
  // send it all; pump_until() sends more as the server opens the window.
  std::int32_t over = client.post("/limited", std::string(64 * 1024, 'o'));
  ASSERT_TRUE(client.pump_until([&] { return client.stream(exact).closed && client.stream(over).closed; }));
  EXPECT_EQ(client.stream(exact).status, 200);
  EXPECT_EQ(client.stream(exact).body, "got:" + std::string(kLimit, 'e'));
  EXPECT_EQ(client.stream(over).status, 413);
  EXPECT_TRUE(record_->too_large);
}

TEST_F(TransportTest, Http2EndOfTheRequestIsNotGone) {
  H2Client client(port());
  std::int32_t id = client.get("/gated");
  ASSERT_TRUE(client.pump_until([&] {
    // Assigned and not added, because the body holds everything received so far. Storing it
    // releases the next chunk of GatedSource.
    record_->client_chunks =
        static_cast<int>(std::count(client.stream(id).body.begin(), client.stream(id).body.end(), '\n'));
    return client.stream(id).closed;
  }));
  EXPECT_EQ(client.stream(id).body, "chunk0\nchunk1\nchunk2\n");
  EXPECT_EQ(client.stream(id).error, 0u);
  // A GET ends the client's half of the stream straight away. Taking that for a lost client would
  // abort answers that are still wanted.
  EXPECT_EQ(record_->gone_seen.load(), 0);
}

// A request whose body framing another server could read differently must neither reach the
// service nor let its body pass for a second request: it is answered, and the connection closed.
TEST_F(TransportTest, Http1AmbiguousBodyFramingIsRefusedAndClosesTheConnection) {
  struct Case {
    const char* fields;
    const char* status_line;
  };
  // As the rows show, 400 is for framing that contradicts itself: chunked not last or repeated, an
  // empty field, or any coding next to a Content-Length. 501 is for a coding other than chunked
  // without such a conflict.
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: \r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 "},
  };
  // The counters belong to the process, so other tests may have raised them; the difference is
  // what counts.
  const auto refused_before = abuse_counters().framing_refused.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawSocket socket(port());
    // The "0" line and the blank line are an empty chunked body and at the same time exactly 5
    // bytes, so under either reading the text after them would start a new request.
    socket.send(std::string("POST /limited HTTP/1.1\r\nHost: x\r\n") + c.fields +
                "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string got = socket.read_to_close(&closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got;
    // Searching from position 1 skips the first status line; another one would be an answer to the
    // second request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(record_->handled.load(), 0);
  EXPECT_EQ(abuse_counters().framing_refused.load() - refused_before, cases.size());
}

TEST_F(TransportTest, Http1HostMustBeThereOnceFromHttp11On) {
  struct Case {
    const char* request;
    const char* status_line;
  };
  // HTTP/1.0 may leave Host out, but two Host fields are refused there too, even with equal
  // values. The name matches in any letter case.
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /x HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /x HTTP/1.1\r\nHOST: a\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawSocket socket(port());
    socket.send(c.request);
    std::string got = socket.read_until(has_complete_response);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
  }
  // Only the last two cases reach the service.
  EXPECT_EQ(record_->handled.load(), 2);
}

TEST_F(TransportTest, Http1HeadOver32KiBIsRefusedWith431) {
  // The fixture's 4096 would refuse both sizes, so this test runs on the default limits.
  restart(Limits{});
  // 31 KiB leaves room for the request line and the other fields below 32 KiB; 33 KiB is over by
  // itself.
  for (std::size_t kib : {31, 33}) {
    SCOPED_TRACE(kib);
    RawSocket socket(port());
    socket.send("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kib * 1024, 'a') + "\r\n\r\n");
    bool closed = false;
    std::string got = socket.read_until(has_complete_response, &closed);
    if (kib < 32) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 40);
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 40);
      // The answer may have been complete before the close was seen, so reading goes on until the
      // connection ends.
      socket.read_to_close(&closed);
      EXPECT_TRUE(closed);
    }
  }
}

// Each case waits for the client in its own way; the connection closes once the time-out of
// that wait has passed, and not before.
TEST_F(TransportTest, Http1TimeOutsCloseConnectionsThatWaitForTheClient) {
  Limits limits{4096, 8};
  // The idle time-out is twice the others, so a connection kept alive that was closed by the
  // header time-out would show as closing too early.
  limits.header_timeout = 400ms;
  limits.idle_timeout = 800ms;
  limits.body_timeout = 400ms;
  restart(limits);
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds applies;
    const char* answer;  // what arrives before the close
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", limits.header_timeout, ""},
      {"half a head", "GET /x HTTP/1.1\r\nHost: x\r\n", limits.header_timeout, ""},
      {"a body that stops", "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       limits.body_timeout, ""},
      {"kept alive after an answer", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", limits.idle_timeout,
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(port());
    const auto start = Clock::now();
    if (!c.sent.empty()) socket.send(c.sent);
    bool closed = false;
    std::string got = socket.read_to_close(&closed);
    EXPECT_TRUE(closed);
    // The 50 ms allow for a server clock that started slightly before `start`. The upper bound is
    // the 5 s of read_to_close(), after which `closed` would still be false.
    EXPECT_GE(Clock::now() - start, c.applies - 50ms);
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    // Needed for the empty case, because the starts_with() above holds for any text when the
    // answer is empty.
    if (*c.answer == '\0') EXPECT_EQ(got, "");
  }
  // A body that keeps coming, a byte at a time, is not cut however long it takes in all.
  RawSocket socket(port());
  socket.send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  // Eight pauses of 150 ms make 1200 ms, three times the body time-out, while each gap stays well
  // below it. The body gets through only if its time-out starts again with new data.
  for (char byte : std::string("01234567")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(socket.send(std::string_view(&byte, 1)));
  }
  std::string got = socket.read_until(has_complete_response);
  EXPECT_TRUE(got.ends_with("got:01234567")) << got;
}

// The answer takes 3 s under time-outs of 1 s, with data every 100 ms. Time spent sending must not
// count as idle.
TEST_P(BothProtocols, SteadyAnswerOutlastsTheIdleTimeOut) {
  Limits limits{4096, 8};
  limits.header_timeout = 1s;
  limits.idle_timeout = 1s;
  limits.body_timeout = 1s;
  restart(limits);
  Client client(port(), GetParam());
  const auto start = Clock::now();
  Reply reply = client.request("GET", "/steady");
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body.size(), 30 * kChunk);
  // Shows that the stream really outlasted the time-outs: 30 pauses of 100 ms, less a small
  // allowance.
  EXPECT_GE(Clock::now() - start, 2900ms);
}

TEST_F(TransportTest, Http2TimeOutsEndWithAGoaway) {
  Limits limits{4096, 8};
  limits.header_timeout = 400ms;
  limits.idle_timeout = 800ms;
  restart(limits);
  {
    // Idle once its one request is answered.
    H2Client client(port());
    std::int32_t id = client.get("/x");
    ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).body, "hello");
    const auto answered = Clock::now();
    EXPECT_TRUE(client.pump_until([&] { return client.goaway().has_value(); }));
    // Counted from the end of the answer, not from the connection's start, since that is when the
    // idle time begins.
    EXPECT_GE(Clock::now() - answered, limits.idle_timeout - 50ms);
    EXPECT_EQ(client.goaway(), NGHTTP2_NO_ERROR);
    // Waits for the close that follows the GOAWAY; the loop ends early when the peer closes, so
    // the 3 s are an upper bound.
    client.pump_until([] { return false; }, 3s);
    EXPECT_TRUE(client.peer_closed());
  }
  {
    // The preface but never a SETTINGS frame.
    RawSocket socket(port());
    socket.send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN));
    bool closed = false;
    std::string got = socket.read_to_close(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(goaway_code(got), NGHTTP2_NO_ERROR);
  }
}

// Frames built by hand, for floods no client library sends.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Writes the length as 3 bytes, highest first: a payload of 4 bytes gives 00 00 04.
  for (int shift : {16, 8, 0}) out += static_cast<char>((length >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

// Floods on one connection each end it, are counted, and leave another client served.
TEST_F(TransportTest, Http2FloodsEndOnlyTheirOwnConnection) {
  // GET / with an authority, in HPACK without the dynamic table.
  const std::string request_head("\x82\x86\x84\x01\x09localhost", 14);
  // A connection must open with the preface and a SETTINGS frame, here an empty one, so that the
  // frames after it are judged as a flood and not as a broken start.
  const std::string preface =
      std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> frames;  // the n-th repetition
    // A reference to the live counter, so the loop below sees it move while the flood is still
    // being sent.
    std::atomic<std::uint64_t>& counter;
    std::optional<std::uint32_t> goaway;  // nullopt: closed without one
    int receive_buffer;                   // a small one: the client takes nothing
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [&](std::uint32_t n) {
         // Stream ids must be odd and rising: n = 0 gives 1, n = 1 gives 3. Each repetition opens
         // a stream and resets it at once.
         return h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 2 * n + 1,
                         request_head) +
                h2_frame(NGHTTP2_RST_STREAM, 0, 2 * n + 1, std::string("\0\0\0\x08", 4));
       },
       abuse_counters().rapid_resets, NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"WINDOW_UPDATE flood",
       [](std::uint32_t) { return h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\x01", 4)); },
       abuse_counters().control_floods, NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"PRIORITY flood",
       [](std::uint32_t) { return h2_frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x0f", 5)); },
       abuse_counters().control_floods, NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"PING flood", [](std::uint32_t) { return h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')); },
       abuse_counters().ack_floods, std::nullopt, 4096},
  };
  // Opened before the first flood and used after each one, so it shows that a connection that was
  // already there goes on working.
  H2Client bystander(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.counter.load();
    RawSocket flood(port(), c.receive_buffer);
    ASSERT_TRUE(flood.send(preface));
    // Repetitions until the server gives up (then a send fails) or the counter moves.
    const auto deadline = Clock::now() + 10s;
    std::uint32_t n = 0;
    while (c.counter.load() == before && Clock::now() < deadline) {
      std::string batch;
      // `n` runs on across batches, so a stream id does not come up twice on a connection.
      for (int i = 0; i < 100; ++i) batch += c.frames(n++);
      if (!flood.send(batch)) break;
    }
    // The PING case reads nothing, since taking in the acknowledgements would relieve the server;
    // the others read on to find the GOAWAY.
    std::string got = c.receive_buffer > 0 ? std::string() : flood.read_to_close(nullptr);
    // Exactly one more: a connection is counted once when it is ended, not once per frame.
    EXPECT_EQ(c.counter.load(), before + 1) << "after " << n << " repetitions";
    if (c.goaway) EXPECT_EQ(goaway_code(got), c.goaway);
    flood.close();

    std::int32_t id = bystander.get("/x");
    ASSERT_TRUE(bystander.pump_until([&] { return bystander.stream(id).closed; }));
    EXPECT_EQ(bystander.stream(id).body, "hello");
  }
}

TEST(LogThrottleTest, OneLinePerIntervalCountingTheOnesHeldBack) {
  // The time is passed in with each call, so the test covers 71 s without waiting.
  detail::LogThrottle throttle(10s);
  const auto t0 = Clock::now();
  EXPECT_EQ(throttle.admit(t0), 0u);
  // Calls from 0.1 s to 9.9 s all fall within the interval and are held back, 99 of them.
  for (int i = 1; i <= 99; ++i) EXPECT_EQ(throttle.admit(t0 + i * 100ms), std::nullopt);
  // The interval is over at exactly 10 s; the result is the number held back since the last line,
  // and the count starts again.
  EXPECT_EQ(throttle.admit(t0 + 10s), 99u);
  EXPECT_EQ(throttle.admit(t0 + 10s + 1ms), std::nullopt);
  // Just the call at 10.001 s was held back, so the count is 1. Eleven seconds later nothing was,
  // and the result is 0, which differs from nullopt: the line is written.
  EXPECT_EQ(throttle.admit(t0 + 60s), 1u);
  EXPECT_EQ(throttle.admit(t0 + 71s), 0u);
}

}  // namespace
}  // namespace varnhold::http
