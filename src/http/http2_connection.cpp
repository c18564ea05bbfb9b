// HTTP/2 session (prior knowledge): one nghttp2 server session per connection, requests of
// one connection answered concurrently, streamed bodies as DATA frames pulled on demand.
// Clients that reset streams faster than they could use them, or send flow-control and
// priority frames without ever asking for anything, are sent away with ENHANCE_YOUR_CALM.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ascii.hpp"
#include "base/close_watch.hpp"
#include "base/draining_read.hpp"
#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/read_available.hpp"
#include "http/wakeup.hpp"
#include "log/exception_handler.hpp"
#include "log/log.hpp"

namespace varnhold::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Output collected from the session before it is written; the session is not asked for
// more (and so no body chunk is pulled) while a write is in flight.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Read bytes are kept in a buffer of the connection's until the session took them; one that
// grew beyond this is given back, so that a quiet connection holds little.
constexpr std::size_t kInputKept = 4 * 1024;
// Per header field, as HPACK counts it.
constexpr std::size_t kFieldOverhead = 32;
// Stream resets the client may send: a burst, then so many per second (nghttp2's own figures;
// its limiter stays behind ours at twice these, so that ours answers first, and more kindly).
constexpr double kResetBurst = 1000;
constexpr double kResetRate = 33;
// WINDOW_UPDATE and PRIORITY frames allowed between two requests or DATA frames either way;
// a client consuming a long answer sends one per window's worth of DATA.
constexpr int kControlFramesWithoutProgress = 1000;
// How long a client that was sent a GOAWAY for a time-out has to take it before the close.
constexpr auto kGoawayGrace = std::chrono::seconds(2);

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

// One request/response exchange. Owned jointly by the connection's stream table (until
// nghttp2 closes the stream) and by the coroutine answering it; touched only on the strand.
struct Stream {
  explicit Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), pull(executor), arrived(executor) {}

  std::int32_t id;
  Request request;
  std::size_t limit = 0;
  std::size_t header_bytes = 0;
  bool started = false;   // handed to the service
  bool closed = false;    // nghttp2 closed it (sent, reset, or connection gone)
  bool end_sent = false;  // END_STREAM of the response went out
  bool streaming = false;
  bool ended = false;      // the streamed body reached End
  std::string out;         // fixed body or the current chunk
  std::size_t offset = 0;  // bytes of `out` already handed to nghttp2
  Wakeup pull;             // data source -> answering coroutine: chunk consumed
  // A body streamed to the route: bytes received and not yet pulled (at most the stream's
  // window, which grows again only as they are pulled), and how the body ended.
  bool streamed_body = false;
  std::string in;
  std::uint64_t received = 0;
  bool in_ended = false;
  bool in_too_large = false;
  bool in_dropped = false;  // too large, or answered before it ended
  Wakeup arrived;           // connection -> body pull: bytes, the end, or the stream's close
  std::shared_ptr<ClientGone> gone = request.gone;
};

// One HTTP/2 connection. Owns the socket and the nghttp2 session; both are used only on
// the connection's strand. The reader feeds the session, the writer drains it, and one
// coroutine per request answers it; each holds a shared_ptr, so the session outlives them all.
class Http2Connection final : public std::enable_shared_from_this<Http2Connection>, private base::ReadSink {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<Service> service, Limits limits,
                  Deadline::Clock::time_point accepted, std::shared_ptr<base::CloseWatch> watch)
      : socket_(std::move(socket)),
        reads_(std::move(watch)),
        service_(std::move(service)),
        limits_(limits),
        executor_(socket_.get_executor()),
        writer_wake_(executor_),
        deadline_(executor_),
        accepted_(accepted),
        reset_refill_(accepted) {
    error_code ignored;
    peer_ = socket_.remote_endpoint(ignored).address();
  }

  ~Http2Connection() {
    deleting_ = true;
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(std::string first_bytes) {
    if (!open_session()) co_return;
    deadline_.start(weak_from_this(), [this] { expire(); });
    deadline_.set(Deadline::after(limits_.header_timeout, accepted_));
    if (!receive(first_bytes.data(), first_bytes.size())) read_done_ = true;
    asio::co_spawn(executor_, write_loop(shared_from_this()),
                   log::log_exception(log::kServer, "HTTP/2 writer"));
    // With the worker's close watch, reads skip the recv() that would find nothing
    // (base/draining_read.hpp) and gather the bytes in input_; the socket joins the watch after
    // its first read that took bytes, the earliest a later read could miss the client's close.
    // Without a watch, or once the client has closed, a read waits for readability and then reads.
    while (!read_done_ && !dead_) {
      if (reads_.draining()) {
        auto [ec, n] =
            co_await base::async_read_into(socket_, *this, reads_.bind(asio::as_tuple(asio::use_awaitable)));
        // Ended by the close watch: what the client sent before closing is read at once.
        if (ec == asio::error::operation_aborted && reads_.peer_closed() && !dead_) continue;
        if (ec || dead_ || input_failed_) break;
        reads_.joined_after_read(socket_.native_handle());
        const bool taken = receive(input_.data(), input_.size());
        input_.clear();
        if (input_.capacity() > kInputKept) std::string().swap(input_);
        if (!taken) break;
        continue;
      }
      auto [ec, bytes] = co_await read_available(socket_);
      if (ec || dead_) break;
      if (!receive(bytes.data(), bytes.size())) break;
    }
    read_done_ = true;
    writer_wake_.notify();
  }

  // nghttp2 callbacks, entered through the trampolines below.
  int on_begin_headers(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, executor_);
    stream->request.head.http_version = 20;
    request_input_ = true;
    stream->request.peer = peer_;
    streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->header_bytes += name.size() + value.size() + kFieldOverhead;
    if (stream->header_bytes > limits_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    RequestHead& head = stream->request.head;
    if (name == ":method") {
      head.method = value;
    } else if (name == ":path") {
      head.target = value;
    } else if (!name.starts_with(':')) {
      head.headers.emplace_back(name, value);
    }
    return 0;
  }

  int on_frame_recv(const nghttp2_frame* frame) {
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) settings_seen_ = true;
        break;
      case NGHTTP2_RST_STREAM:
        take_reset_token();
        break;
      case NGHTTP2_WINDOW_UPDATE:
      case NGHTTP2_PRIORITY:
        if (++control_frames_ > kControlFramesWithoutProgress) {
          calm_down(abuse_counters().control_floods, "WINDOW_UPDATE or PRIORITY frames without a request");
        }
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        control_frames_ = 0;
        break;
      default:
        break;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // The client opens nothing more and leaves: every request still open is abandoned.
      for (auto& [id, stream] : streams_) {
        if (stream->started && !stream->end_sent) pending_gone_.push_back(stream->gone);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = streams_.find(frame->hd.stream_id);
    if (it == streams_.end()) return 0;
    auto& stream = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->limit = service_->body_limit(stream->request.head);
      const bool has_body = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
      if (stream->limit > 0) {
        auto declared = find_header(stream->request.head.headers, "content-length");
        std::optional<std::uint64_t> length;
        std::uint64_t value = 0;
        if (declared &&
            std::from_chars(declared->data(), declared->data() + declared->size(), value).ec == std::errc())
          length = value;
        if (length && *length > stream->limit) {
          stream->request.body_too_large = true;
          start(stream);
        } else if (has_body && service_->streams_body(stream->request.head)) {
          stream->streamed_body = true;
          stream->request.body_stream = std::make_shared<StreamedBody>(shared_from_this(), stream, length);
          start(stream);
        }
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->in_ended = true;
      stream->arrived.notify();
      start(stream);
    }
    return 0;
  }

  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t size) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) {
      nghttp2_session_consume_connection(session_, size);
      return 0;
    }
    auto& stream = it->second;
    request_input_ = true;
    if (stream->streamed_body) {  // the window opens again as the route pulls
      stream->received += size;
      if (stream->received > stream->limit && !stream->in_dropped)
        stream->in_too_large = stream->in_dropped = true;
      if (stream->in_dropped) {
        // Refused or answered: what comes is dropped, counted as taken so that the windows stay open.
        nghttp2_session_consume(session_, stream_id, size + stream->in.size());
        stream->in.clear();
      } else {
        stream->in.append(view(data, size));
      }
      stream->arrived.notify();
      return 0;
    }
    nghttp2_session_consume(session_, stream_id, size);
    if (stream->started || stream->limit == 0) return 0;  // dropped
    std::string& body = stream->request.body;
    if (body.size() + size > stream->limit) {
      stream->request.body_too_large = true;
      body.clear();
      start(stream);
      return 0;
    }
    body.append(view(data, size));
    return 0;
  }

  int on_frame_send(const nghttp2_frame* frame) {
    if (frame->hd.type == NGHTTP2_DATA)
      control_frames_ = 0;  // the client may well answer it with a WINDOW_UPDATE
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (Stream* stream = find(frame->hd.stream_id); stream != nullptr && !stream->end_sent) {
      stream->end_sent = true;
      if (stream->started) --answering_;
      // Answered before its streamed body ended: the rest is dropped as it comes. (Not reset:
      // some clients take a reset, even with NO_ERROR, for a failure and lose the answer.)
      if (stream->streamed_body && !stream->in_ended) {
        stream->in_dropped = true;
        nghttp2_session_consume(session_, stream->id, stream->in.size());
        stream->in.clear();
      }
    }
    return 0;
  }

  int on_stream_close(std::int32_t stream_id, std::uint32_t /*error_code*/) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    auto stream = std::move(it->second);
    streams_.erase(it);
    if (!stream->in.empty()) nghttp2_session_consume_connection(session_, stream->in.size());
    if (stream->started && !stream->end_sent) --answering_;
    stream->closed = true;
    // Closed before the whole answer went out: the client reset it or the session ended.
    if (stream->started && !stream->end_sent) pending_gone_.push_back(stream->gone);
    stream->pull.notify();
    stream->arrived.notify();
    return 0;
  }

  ssize_t read_body(Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (stream.offset < stream.out.size()) {
      std::size_t n = std::min(length, stream.out.size() - stream.offset);
      std::memcpy(buf, stream.out.data() + stream.offset, n);
      stream.offset += n;
      if (stream.offset == stream.out.size()) {
        if (stream.streaming) {
          stream.pull.notify();
        } else {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (!stream.streaming || stream.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  bool deleting() const { return deleting_; }

 private:
  // The body of one stream, handed to the route as its DATA frames arrive.
  class StreamedBody final : public RequestBody {
   public:
    StreamedBody(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Stream> stream,
                 std::optional<std::uint64_t> length)
        : connection_(std::move(connection)), stream_(std::move(stream)), length_(length) {}

    asio::awaitable<BodyEvent> next() override {
      Http2Connection& c = *connection_;
      Stream& stream = *stream_;
      for (;;) {
        if (stream.in_dropped) co_return BodyEvent::error();
        if (!stream.in.empty()) {
          std::string chunk = std::move(stream.in);
          stream.in.clear();
          if (!c.dead_ && !stream.closed) {
            nghttp2_session_consume(c.session_, stream.id, chunk.size());
            c.writer_wake_.notify();
          }
          co_return BodyEvent::chunk(std::move(chunk));
        }
        if (stream.in_ended) co_return BodyEvent::end();
        if (c.dead_ || stream.closed) co_return BodyEvent::error();
        co_await stream.arrived.wait();
      }
    }
    bool too_large() const override { return stream_->in_too_large; }
    std::optional<std::uint64_t> length() const override { return length_; }

   private:
    std::shared_ptr<Http2Connection> connection_;
    std::shared_ptr<Stream> stream_;
    std::optional<std::uint64_t> length_;
  };

  bool open_session();

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Hands a complete (or refused-for-size) request to its own coroutine.
  void start(const std::shared_ptr<Stream>& stream) {
    if (stream->started) return;
    stream->started = true;
    ++answering_;
    asio::co_spawn(executor_, answer(shared_from_this(), stream),
                   log::log_exception(log::kServer, "HTTP/2 answer"));
  }

  // Feeds received bytes to the session. False when the session cannot go on.
  bool receive(const char* data, std::size_t size) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    raise_pending_gone();
    if (rv < 0) {
      // The library's own flood limits: acknowledgements the client does not take (SETTINGS,
      // PING), or a header block split into too many CONTINUATION frames.
      if (rv == NGHTTP2_ERR_FLOODED) abuse_counters().ack_floods.fetch_add(1, std::memory_order_relaxed);
      if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS)
        abuse_counters().header_floods.fetch_add(1, std::memory_order_relaxed);
      log::debug(log::kServer, "HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    update_deadline();
    writer_wake_.notify();
    return true;
  }

  // One token per stream reset, refilled at kResetRate up to kResetBurst.
  void take_reset_token() {
    const auto now = Deadline::Clock::now();
    const std::chrono::duration<double> elapsed = now - reset_refill_;
    reset_refill_ = now;
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + elapsed.count() * kResetRate);
    if (reset_tokens_ < 1) {
      calm_down(abuse_counters().rapid_resets, "streams reset too fast");
      return;
    }
    reset_tokens_ -= 1;
  }

  // Ends the connection with a GOAWAY ENHANCE_YOUR_CALM; what the client sends after it is ignored.
  void calm_down(std::atomic<std::uint64_t>& counter, std::string_view why) {
    if (calmed_) return;
    calmed_ = true;
    counter.fetch_add(1, std::memory_order_relaxed);
    log::debug(log::kServer, "HTTP/2 connection ended: {}", why);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  // What the connection waits for, and so which time-out applies.
  enum class Phase { Preface, Idle, Receiving, Busy };

  // After every exchange with the library: no open stream is idle; open streams of which none
  // is being answered wait for their requests (the body time-out, restarted by each request
  // byte); a stream being answered holds the connection open however long it takes.
  void update_deadline() {
    if (dead_ || closing_ || !settings_seen_) return;  // the header time-out from the accept stands
    if (streams_.empty()) {
      if (phase_ != Phase::Idle) {
        phase_ = Phase::Idle;
        deadline_.set(Deadline::after(limits_.idle_timeout));
      }
    } else if (answering_ > 0) {
      if (phase_ != Phase::Busy) {
        phase_ = Phase::Busy;
        deadline_.clear();
      }
    } else if (phase_ != Phase::Receiving || request_input_) {
      phase_ = Phase::Receiving;
      deadline_.set(Deadline::after(limits_.body_timeout));
    }
    request_input_ = false;
  }

  void take(std::string_view bytes) noexcept override {
    try {
      input_.append(bytes);
    } catch (const std::exception& e) {
      input_failed_ = true;
      log::error(log::kServer, "HTTP/2 reader failed: {}", e.what());
    }
  }

  // A time-out passed: a GOAWAY, then the close once the client had kGoawayGrace to take it.
  void expire() {
    if (dead_) return;
    if (closing_) {
      finish();
      return;
    }
    closing_ = true;
    log::debug(log::kServer, "HTTP/2 connection closed: {}",
               phase_ == Phase::Preface ? "no client preface and SETTINGS in time"
               : phase_ == Phase::Idle  ? "idle for too long"
                                        : "the request bodies stopped arriving");
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    writer_wake_.notify();
    deadline_.set(Deadline::Clock::now() + kGoawayGrace);
  }

  // Raised outside library calls, so a subscriber never runs inside an nghttp2 callback.
  void raise_pending_gone() {
    while (!pending_gone_.empty()) {
      auto signals = std::move(pending_gone_);
      pending_gone_.clear();
      for (auto& signal : signals) signal->raise();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
    Http2Connection& c = *self;
    std::string out;
    for (;;) {
      if (c.dead_) break;
      out.clear();
      bool failed = false;
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(c.session_, &data);
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        out.append(view(data, static_cast<std::size_t>(n)));  // the session reuses its buffer
      }
      c.raise_pending_gone();
      c.update_deadline();
      if (!out.empty()) {
        // At once when the socket takes it all (the usual case for a streamed event), which
        // saves a trip through the event loop; what it does not take waits for room.
        error_code ec;
        std::size_t sent = 0;
        if (c.socket_.non_blocking()) {
          sent = c.socket_.write_some(asio::buffer(out), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            sent = 0;
          }
        }
        if (!ec && sent < out.size()) {
          std::tie(ec, std::ignore) = co_await asio::async_write(c.socket_, asio::buffer(out) + sent,
                                                                 asio::as_tuple(asio::use_awaitable));
        }
        if (ec) break;
      }
      if (failed || c.read_done_) break;
      if (!out.empty()) continue;
      if (nghttp2_session_want_read(c.session_) == 0 && nghttp2_session_want_write(c.session_) == 0) break;
      co_await c.writer_wake_.wait();
    }
    c.finish();
  }

  // Ends the connection: every request still being answered learns that its client is gone.
  void finish() {
    if (dead_) return;
    dead_ = true;
    deadline_.stop();
    answering_ = 0;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
      stream->closed = true;
      if (stream->started && !stream->end_sent) pending_gone_.push_back(stream->gone);
      stream->pull.notify();
      stream->arrived.notify();
    }
    raise_pending_gone();
  }

  // Answers one request: runs the handler, submits the response, pulls a streamed body
  // chunk by chunk as nghttp2 consumes it.
  static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::shared_ptr<Stream> stream) {
    Http2Connection& c = *self;
    const bool head_only = stream->request.head.method == "HEAD";
    Response response;
    try {
      response = co_await c.service_->handle(std::move(stream->request));
    } catch (const std::exception& e) {
      log::error(log::kServer, "Request handler failed: {}", e.what());
      if (!c.dead_ && !stream->closed) c.reset(*stream);
      co_return;
    }
    if (c.dead_ || stream->closed || stream->gone->gone()) co_return;  // answer discarded

    const unsigned status = response.status;
    const bool no_body = head_only || status < 200 || status == 204 || status == 304;
    std::unique_ptr<BodySource> source = std::move(response.stream);
    if (source == nullptr) {
      stream->out = std::move(response.body);
    } else {
      stream->streaming = true;
    }
    if (!c.submit_response(*stream, status, response.headers, no_body, source == nullptr)) co_return;
    if (source == nullptr || no_body) co_return;

    for (;;) {
      while (!c.dead_ && !stream->closed && stream->offset < stream->out.size()) co_await stream->pull.wait();
      if (c.dead_ || stream->closed || stream->gone->gone()) co_return;
      BodyEvent event;
      try {
        event = co_await source->next();
      } catch (const std::exception& e) {
        log::error(log::kServer, "Response body failed: {}", e.what());
        event = BodyEvent::error();
      }
      if (c.dead_ || stream->closed || stream->gone->gone()) co_return;
      if (event.kind == BodyEvent::Kind::Error) {
        c.reset(*stream);
        co_return;
      }
      if (event.kind == BodyEvent::Kind::Data) {
        if (event.data.empty()) continue;
        stream->out = std::move(event.data);
        stream->offset = 0;
      } else {
        stream->ended = true;
      }
      nghttp2_session_resume_data(c.session_, stream->id);
      c.writer_wake_.notify();
      if (stream->ended) co_return;
    }
  }

  bool submit_response(Stream& stream, unsigned status, const Headers& headers, bool no_body, bool fixed) {
    std::array<char, 8> status_text{};
    auto status_end = std::to_chars(status_text.data(), status_text.data() + status_text.size(), status).ptr;
    std::array<char, 24> length_text{};
    auto length_end =
        std::to_chars(length_text.data(), length_text.data() + length_text.size(), stream.out.size()).ptr;

    std::vector<std::string> lowered;  // names sent in upper case, made valid for HTTP/2
    lowered.reserve(headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size() + 2);
    auto add = [&nva](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status",
        std::string_view(status_text.data(), static_cast<std::size_t>(status_end - status_text.data())));
    for (const auto& [name, value] : headers) {
      std::string_view sent = name;
      if (std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
        sent = lowered.emplace_back(base::ascii_lowered(name));
      }
      if (is_connection_specific(sent)) continue;
      add(sent, value);
    }
    const bool framed_length = fixed && !(status < 200 || status == 204 || status == 304);
    if (framed_length) {
      add("content-length",
          std::string_view(length_text.data(), static_cast<std::size_t>(length_end - length_text.data())));
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void* user) -> ssize_t {
      auto* connection = static_cast<Http2Connection*>(user);
      if (connection->deleting()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      try {
        return connection->read_body(*static_cast<Stream*>(source->ptr), buf, length, flags);
      } catch (...) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
      }
    };
    int rv =
        nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    if (rv != 0) {
      log::debug(log::kServer, "HTTP/2 response not submitted: {}", nghttp2_strerror(rv));
      return false;
    }
    writer_wake_.notify();
    return true;
  }

  void reset(Stream& stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    writer_wake_.notify();
  }

  tcp::socket socket_;
  base::WatchedReads reads_;  // with the worker's close watch; without one, reads wait for readability
  asio::ip::address peer_;
  std::shared_ptr<Service> service_;
  Limits limits_;
  asio::any_io_executor executor_;  // the connection's strand
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;  // open in the session
  std::vector<std::shared_ptr<ClientGone>> pending_gone_;              // to raise once out of the library
  Wakeup writer_wake_;                                                 // output may be pending
  Deadline deadline_;                                                  // the time-out of the current phase
  Phase phase_ = Phase::Preface;
  std::size_t answering_ = 0;   // open streams handed to the service and not yet answered in full
  bool settings_seen_ = false;  // the client's first SETTINGS arrived
  bool request_input_ = false;  // request bytes arrived since the deadline was last set
  bool closing_ = false;        // a GOAWAY for a time-out is on its way
  bool calmed_ = false;         // sent away for abuse
  Deadline::Clock::time_point accepted_;
  double reset_tokens_ = kResetBurst;
  Deadline::Clock::time_point reset_refill_;
  int control_frames_ = 0;  // WINDOW_UPDATE / PRIORITY since the last request or DATA frame
  bool read_done_ = false;
  bool dead_ = false;
  bool deleting_ = false;
  std::string input_;          // read, for the session
  bool input_failed_ = false;  // read bytes could not be kept: the input ends
};

// C trampolines: never throw into nghttp2.
template <class F>
int guarded(void* user, F&& f) {
  auto* connection = static_cast<Http2Connection*>(user);
  if (connection->deleting()) return 0;
  try {
    return f(*connection);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(user, [&](Http2Connection& c) { return c.on_begin_headers(frame); });
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  return guarded(user, [&](Http2Connection& c) {
    return c.on_header(frame, view(name, namelen), view(value, valuelen));
  });
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(user, [&](Http2Connection& c) { return c.on_frame_recv(frame); });
}

int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                          std::size_t len, void* user) {
  return guarded(user, [&](Http2Connection& c) { return c.on_data_chunk(stream_id, data, len); });
}

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(user, [&](Http2Connection& c) { return c.on_frame_send(frame); });
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  return guarded(user, [&](Http2Connection& c) { return c.on_stream_close(stream_id, error_code); });
}

bool Http2Connection::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close_cb);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Request bodies streamed to a route open their window as they are pulled; others at once.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_stream_reset_rate_limit(options, static_cast<std::uint64_t>(2 * kResetBurst),
                                             static_cast<std::uint64_t>(2 * kResetRate));
  // Answer headers are sent from HPACK's static table and as literals, never added to a dynamic
  // table: with a value that changes on every answer (request ids, lengths) the table only
  // churned, and searching its hash chains took about 5% of the CPU of an h2c request.
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 0);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  std::array<nghttp2_settings_entry, 1> settings{
      {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams}}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string first_bytes,
                                  std::shared_ptr<Service> service, Limits limits,
                                  std::chrono::steady_clock::time_point accepted,
                                  std::shared_ptr<base::CloseWatch> watch) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(service), limits, accepted,
                                                      std::move(watch));
  co_await connection->run(std::move(first_bytes));
}

}  // namespace varnhold::http::detail
