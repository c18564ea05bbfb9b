// HTTP/1.1 session: keep-alive, pipelined requests answered in order, fixed and chunked
// response bodies, and a reader that keeps watching the socket while a request is answered
// so that a client who goes away is noticed at once.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/close_watch.hpp"
#include "base/draining_read.hpp"
#include "base/http_status.hpp"
#include "base/send_now.hpp"
#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/wakeup.hpp"
#include "log/log.hpp"

namespace varnhold::http::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Room for pipelined bytes beyond one full header while a request is answered.
constexpr std::size_t kPipelineSlack = 64 * 1024;
// How long a connection closed by us keeps reading (and dropping) what the client still
// sends, so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses one request: the head into a RequestHead, body bytes into `body` up to `limit`
// (0: dropped). Owned by the connection's request loop, one per request.
// A head whose body framing two servers could read differently (so that the bytes of one
// request pass for another) is refused before the body: the parser on its own ignores codings
// other than a final "chunked" and would take their body for the next request.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestHead head;
  std::string* body = nullptr;
  std::size_t limit = 0;
  std::uint64_t taken = 0;  // body bytes taken so far
  bool too_large = false;
  unsigned refusal = 0;      // the status a refused head gets
  bool bad_framing = false;  // refused for its Transfer-Encoding / Content-Length

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.http_version = version;
    head.headers.reserve(8);  // room for a typical client's fields without growing step by step
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    head.headers.emplace_back(base::ascii_lowered({name.data(), name.size()}),
                              std::string(value.data(), value.size()));
    if (field == http::field::host) {
      ++hosts_;
    } else if (field == http::field::content_length) {
      has_length_ = true;
    } else if (field == http::field::transfer_encoding) {
      note_codings({value.data(), value.size()});
    }
  }
  void on_header_impl(error_code& ec) override {
    if (has_codings_) {
      // Both framings, no coding at all, or "chunked" not last: the body's end is unclear.
      if (has_length_ || !any_coding_ || chunked_not_last_) {
        refuse(400, true, ec);
      } else if (other_coding_) {
        refuse(501, true, ec);  // a coding this server does not decode
      }
    }
    if (refusal == 0 && (hosts_ > 1 || (hosts_ == 0 && head.http_version >= 11))) refuse(400, false, ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  void note_codings(std::string_view list) {
    has_codings_ = true;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trim_spaces(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (chunked_seen_) chunked_not_last_ = true;
      any_coding_ = true;
      if (base::iequals(coding, "chunked")) {
        chunked_seen_ = true;
      } else {
        other_coding_ = true;
      }
    }
  }

  void refuse(unsigned status, bool framing, error_code& ec) {
    refusal = status;
    bad_framing = framing;
    ec = http::error::bad_transfer_encoding;  // any error stops the parser before the body
  }

  std::size_t take(boost::beast::string_view data, error_code& ec) {
    if (limit == 0) return data.size();
    if (taken + data.size() > limit) {
      too_large = true;
      ec = http::error::body_limit;
      return 0;
    }
    taken += data.size();
    body->append(data.data(), data.size());
    return data.size();
  }

  int hosts_ = 0;
  bool has_length_ = false;
  bool has_codings_ = false;
  bool any_coding_ = false;
  bool chunked_seen_ = false;
  bool chunked_not_last_ = false;
  bool other_coding_ = false;
};

enum class ReadResult { Complete, Closed, Malformed, BadFraming, Refused, HeaderTooLarge, BodyTooLarge };

// The parser's own findings about a head's body framing.
bool is_framing_error(const error_code& ec) {
  return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
         ec == http::error::multiple_content_length;
}

// One HTTP/1.1 connection. Owns the socket and the bytes read but not yet parsed. Two parts
// share it on the connection's strand: the request loop, a coroutine (parse, answer, write),
// and the reader, a chain of readiness callbacks (fills the buffer, notices the client going
// away). Both hold a shared_ptr, so the object lives until the later of them ends.
class Http1Connection final : public std::enable_shared_from_this<Http1Connection>, private base::ReadSink {
 public:
  Http1Connection(tcp::socket socket, std::string first_bytes, std::shared_ptr<Service> service,
                  Limits limits, Deadline::Clock::time_point accepted,
                  std::shared_ptr<base::CloseWatch> watch)
      : socket_(std::move(socket)),
        reads_(std::move(watch)),
        service_(std::move(service)),
        limits_(limits),
        accepted_(accepted),
        buffer_cap_(limits.max_header_bytes + kPipelineSlack),
        data_ready_(socket_.get_executor()),
        deadline_(socket_.get_executor()) {
    error_code ignored;
    peer_ = socket_.remote_endpoint(ignored).address();
    auto space = buffer_.prepare(first_bytes.size());
    std::memcpy(space.data(), first_bytes.data(), first_bytes.size());
    buffer_.commit(first_bytes.size());
  }

  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<void> run() {
    deadline_.start(weak_from_this(), [this] { expire(); });
    error_code ignored;
    socket_.non_blocking(true, ignored);
    read_more();
    bool linger = co_await request_loop();
    deadline_.stop();
    if (linger && !read_closed_) co_await linger_close();
    closed_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    resume_reader();
  }

 private:
  // The body of the request being answered, read from the connection's buffer as the route
  // pulls it. Fails once the connection moved on (answered, or closed).
  class StreamedBody final : public RequestBody {
   public:
    StreamedBody(std::shared_ptr<Http1Connection> connection, std::optional<std::uint64_t> length)
        : connection_(std::move(connection)), length_(length) {}

    asio::awaitable<BodyEvent> next() override {
      Http1Connection& c = *connection_;
      if (ended_) co_return BodyEvent::end();
      if (c.streamed_ != this || failed_) co_return fail();
      RequestParser& parser = *c.parser_;
      std::string chunk;
      parser.body = &chunk;
      c.enter(Phase::Body, Deadline::after(c.limits_.body_timeout));
      const ReadResult result = co_await c.read_part(parser, true, true);
      if (c.streamed_ != this) co_return fail();
      c.enter(Phase::Busy, Deadline::kNever);
      parser.body = nullptr;
      if (result == ReadResult::BodyTooLarge) too_large_ = true;
      if (result != ReadResult::Complete) co_return fail();
      ended_ = parser.is_done();
      if (chunk.empty()) co_return BodyEvent::end();
      co_return BodyEvent::chunk(std::move(chunk));
    }
    bool too_large() const override { return too_large_; }
    std::optional<std::uint64_t> length() const override { return length_; }

   private:
    BodyEvent fail() {
      failed_ = true;
      return BodyEvent::error();
    }

    std::shared_ptr<Http1Connection> connection_;
    std::optional<std::uint64_t> length_;
    bool ended_ = false;
    bool failed_ = false;
    bool too_large_ = false;
  };

  // Answers requests until the connection ends. True when we close it while the client
  // may still be sending (so the close should linger).
  asio::awaitable<bool> request_loop() {
    for (bool first = true;; first = false) {
      RequestParser& parser = parser_.emplace();
      parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
      parser.body_limit(boost::none);
      parser.eager(false);
      if (first) {
        enter(Phase::Head, Deadline::after(limits_.header_timeout, accepted_));
      } else if (buffer_.size() > 0) {
        enter(Phase::Head, Deadline::after(limits_.header_timeout));  // pipelined
      } else {
        enter(Phase::Idle, Deadline::after(limits_.idle_timeout));
      }
      ReadResult result = co_await read_part(parser, false);
      enter(Phase::Busy, Deadline::kNever);
      if (result == ReadResult::Closed) co_return false;
      if (result == ReadResult::HeaderTooLarge) co_return co_await write_refusal(431);
      if (result == ReadResult::BadFraming || (result == ReadResult::Refused && parser.bad_framing)) {
        abuse_counters().framing_refused.fetch_add(1, std::memory_order_relaxed);
      }
      if (result == ReadResult::Refused) co_return co_await write_refusal(parser.refusal);
      if (result != ReadResult::Complete) co_return co_await write_refusal(400);

      Request request;
      request.head = std::move(parser.head);
      request.peer = peer_;
      const std::size_t limit = service_->body_limit(request.head);
      const auto declared = parser.content_length();
      bool close_after = !parser.keep_alive();
      std::shared_ptr<StreamedBody> streamed;
      if (!parser.is_done()) {
        if (limit > 0 && declared && *declared > limit) {
          request.body_too_large = true;  // answered without reading a byte of it
        } else if (limit > 0 && service_->streams_body(request.head)) {
          if (expects_continue(request.head) && !co_await write_all(kContinue)) co_return false;
          parser.limit = limit;
          parser.eager(true);
          streamed = std::make_shared<StreamedBody>(
              shared_from_this(), declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
          streamed_ = streamed.get();
          request.body_stream = streamed;
        } else {
          if (expects_continue(request.head) && !co_await write_all(kContinue)) co_return false;
          parser.limit = limit;
          parser.body = &request.body;
          if (limit > 0 && declared) request.body.reserve(static_cast<std::size_t>(*declared));
          parser.eager(true);
          enter(Phase::Body, Deadline::after(limits_.body_timeout));
          result = co_await read_part(parser, true);
          enter(Phase::Busy, Deadline::kNever);
          if (result == ReadResult::BodyTooLarge) {
            request.body_too_large = true;
          } else if (result == ReadResult::Closed) {
            co_return false;
          } else if (result != ReadResult::Complete) {
            co_return co_await write_refusal(400);
          }
        }
        if (request.body_too_large) close_after = true;
      }

      const int version = request.head.http_version;
      const bool head_only = request.head.method == "HEAD";
      auto gone = request.gone;
      current_gone_ = gone;
      if (read_closed_) gone->raise();
      Response response;
      try {
        response = co_await service_->handle(std::move(request));
      } catch (const std::exception& e) {
        log::error(log::kServer, "Request handler failed: {}", e.what());
        co_return false;
      }
      if (gone->gone()) {
        streamed_ = nullptr;
        co_return false;  // nobody left to answer
      }
      // A body the route left unread (or refused) cannot be told from the next request.
      if (streamed && !parser.is_done()) close_after = true;
      bool ok = co_await write_response(response, *gone, version, head_only, close_after);
      streamed_ = nullptr;  // later pulls fail
      current_gone_.reset();
      if (!ok) co_return false;
      if (close_after) co_return true;
    }
  }

  // Feeds buffered bytes to the parser until the head (or the whole message) is parsed; with
  // `some_body`, also until the parser took some body bytes.
  asio::awaitable<ReadResult> read_part(RequestParser& parser, bool whole_message, bool some_body = false) {
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        std::size_t used = parser.put(buffer_.data(), ec);
        if (used > 0) {
          buffer_.consume(used);
          resume_reader();
        }
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          if (parser.too_large) co_return ReadResult::BodyTooLarge;
          if (parser.refusal != 0) co_return ReadResult::Refused;
          if (ec == http::error::header_limit) co_return ReadResult::HeaderTooLarge;
          if (is_framing_error(ec)) co_return ReadResult::BadFraming;
          co_return ReadResult::Malformed;
        }
        if (whole_message ? parser.is_done() : parser.is_header_done()) co_return ReadResult::Complete;
        if (some_body && !parser.body->empty()) co_return ReadResult::Complete;
        if (used > 0 && buffer_.size() > 0) continue;
        if (used == 0 && buffer_.size() >= buffer_cap_) co_return ReadResult::Malformed;
      }
      if (read_closed_) {
        if (!parser.got_some()) co_return ReadResult::Closed;
        error_code ec;
        parser.put_eof(ec);
        co_return (!ec && parser.is_done()) ? ReadResult::Complete : ReadResult::Closed;
      }
      co_await data_ready_.wait();
      note_input();
    }
  }

  // What the connection waits for, and so which time-out applies.
  enum class Phase { Idle, Head, Body, Busy };

  void enter(Phase phase, Deadline::Clock::time_point deadline) {
    phase_ = phase;
    deadline_.set(deadline);
  }

  // After the reader woke the request loop: the first byte of a request ends the idle wait;
  // every byte of a body restarts its time-out.
  void note_input() {
    if (phase_ == Phase::Idle && buffer_.size() > 0) {
      enter(Phase::Head, Deadline::after(limits_.header_timeout));
    } else if (phase_ == Phase::Body) {
      deadline_.set(Deadline::after(limits_.body_timeout));
    }
  }

  // A time-out passed while waiting for the client: the connection closes without an answer.
  void expire() {
    log::debug(log::kServer, "HTTP/1.1 connection closed: {}",
               phase_ == Phase::Idle   ? "idle for too long"
               : phase_ == Phase::Head ? "no complete request head in time"
                                       : "the request body stopped arriving");
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);  // ends the reader, which wakes the request loop
    resume_reader();
  }

  // The reader fills the buffer (bounded) until the connection ends and raises the signal of
  // the request in flight when the client goes away. It is one read at a time, by callback
  // rather than a coroutine of its own, so that a connection waiting for its client (idle, or
  // streaming an answer) holds nothing more; the bytes are read into a per-thread scratch
  // buffer and copied at once (take()). With the worker's close watch, reads skip the recv()
  // that would find nothing (base/draining_read.hpp); the socket joins the watch after its first
  // read that took bytes, the earliest a later read could miss the client's close (so a
  // connection that never reads again, like a held stream's, never joins). Without a watch, or
  // once the client has closed, a read waits for readability and then reads.
  void read_more() {
    if (closed_) return reader_ended();
    if (!discard_input_ && buffer_.size() >= buffer_cap_) {
      reader_paused_ = true;  // resume_reader() goes on once the request loop made room
      return;
    }
    if (reads_.draining()) {
      base::async_read_into(
          socket_, *this,
          reads_.bind([self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); }));
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->on_readable(ec); });
  }

  void take(std::string_view bytes) noexcept override {
    if (discard_input_ || take_failed_) return;
    try {
      auto space = buffer_.prepare(bytes.size());
      std::memcpy(space.data(), bytes.data(), bytes.size());
      buffer_.commit(bytes.size());
    } catch (const std::exception& e) {
      take_failed_ = true;
      log::error(log::kServer, "HTTP/1.1 reader failed: {}", e.what());
    }
  }

  void on_read(error_code ec) {
    // Ended by the close watch: what the client sent before closing is read at once.
    if (ec == asio::error::operation_aborted && reads_.peer_closed() && !closed_) return read_more();
    if (ec || closed_ || take_failed_) return reader_ended();
    reads_.joined_after_read(socket_.native_handle());
    if (!discard_input_) data_ready_.notify();
    read_more();
  }

  void on_readable(error_code ec) {
    if (ec || closed_) return reader_ended();
    auto& scratch = base::detail::read_scratch();
    const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return read_more();
    if (ec) return reader_ended();
    take(std::string_view(scratch.data(), n));
    on_read(ec);
  }

  void reader_ended() {
    read_closed_ = true;
    if (current_gone_) current_gone_->raise();
    data_ready_.notify();
  }

  // The request loop made room in the buffer, or the connection is closing: a paused reader
  // goes on (or ends).
  void resume_reader() {
    if (!reader_paused_) return;
    reader_paused_ = false;
    read_more();
  }

  // Half-closes and drops what the client still sends, until it closes or kLinger passes.
  asio::awaitable<void> linger_close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    discard_input_ = true;
    buffer_.clear();
    resume_reader();
    asio::steady_timer timer(socket_.get_executor());
    timer.expires_after(kLinger);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored_close;
      self->socket_.close(ignored_close);
    });
    while (!read_closed_) co_await data_ready_.wait();
    timer.cancel();
  }

  static bool expects_continue(const RequestHead& head) {
    if (head.http_version < 11) return false;
    auto expect = find_header(head.headers, "expect");
    return expect && base::iequals(*expect, "100-continue");
  }

  asio::awaitable<bool> write_all(std::string_view bytes) {
    co_return !co_await send_all(asio::buffer(bytes.data(), bytes.size()));
  }

  // A refusal made before any service sees the request; the connection closes after it.
  asio::awaitable<bool> write_refusal(unsigned status) {
    head_out_.clear();
    append_status_line(status);
    const std::string_view reason = reason_phrase(status);
    head_out_ += "content-type: text/plain; charset=utf-8\r\ncontent-length: ";
    append_number(reason.size());
    head_out_ += "\r\nconnection: close\r\n\r\n";
    head_out_ += reason;
    co_return co_await write_all(head_out_) ? true : false;
  }

  asio::awaitable<bool> write_response(Response& response, ClientGone& gone, int version, bool head_only,
                                       bool& close_after) {
    const unsigned status = response.status;
    const bool no_body = status < 200 || status == 204 || status == 304;
    const bool streamed = response.stream != nullptr;
    const std::optional<std::uint64_t> length = streamed ? response.stream->length() : std::nullopt;
    // An HTTP/1.0 client cannot take chunks: the end of a streamed body of unknown size is the close.
    if (streamed && !length && version < 11 && !no_body && !head_only) close_after = true;

    head_out_.clear();
    append_status_line(status);
    for (const auto& [name, value] : response.headers) {
      if (base::iequals(name, "content-length") || base::iequals(name, "transfer-encoding")) continue;
      head_out_ += name;
      head_out_ += ": ";
      head_out_ += value;
      head_out_ += "\r\n";
    }
    if (!no_body) {
      if (!streamed || length) {
        head_out_ += "content-length: ";
        append_number(streamed ? *length : response.body.size());
        head_out_ += "\r\n";
      } else if (version >= 11) {
        head_out_ += "transfer-encoding: chunked\r\n";
      }
    }
    if (close_after) {
      head_out_ += "connection: close\r\n";
    } else if (version < 11) {
      head_out_ += "connection: keep-alive\r\n";
    }
    head_out_ += "\r\n";

    if (!streamed || no_body || head_only) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head_out_), asio::const_buffer()};
      if (!streamed && !no_body && !head_only) buffers[1] = asio::buffer(response.body);
      co_return !co_await send_all(buffers);
    }
    // A held stream keeps neither a read buffer while nothing waits in it nor the head it sent
    // (the next request makes them anew).
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    Headers().swap(response.headers);
    if (length) co_return co_await write_sized_stream(*response.stream, gone, *length);
    if (!co_await write_all(head_out_)) {
      gone.raise();
      co_return false;
    }
    std::string().swap(head_out_);
    co_return co_await write_stream(*response.stream, gone, version >= 11);
  }

  // A streamed body of known size. The head waits for the first chunk and goes out in the
  // same write; the chunk that completes the body is held until the source has ended well, so
  // a client never holds a complete body of an answer that failed, and a body that comes whole
  // takes one write. False (the connection then closes) when the body fails, ends short of
  // `length` or runs past it.
  asio::awaitable<bool> write_sized_stream(BodySource& source, ClientGone& gone, std::uint64_t length) {
    std::uint64_t sent = 0;
    bool head_sent = false;
    std::string held;
    try {
      for (;;) {
        if (gone.gone()) co_return false;
        BodyEvent event = co_await source.next();
        if (gone.gone() || event.kind == BodyEvent::Kind::Error) co_return false;
        if (event.kind == BodyEvent::Kind::End) {
          if (sent + held.size() != length) {
            log::warn(log::kServer, "Response body ended after {} of its {} bytes", sent + held.size(),
                      length);
            co_return false;
          }
          co_return co_await write_body_part(held, !head_sent, gone);
        }
        if (event.data.empty()) continue;
        if (!held.empty() || event.data.size() > length - sent) {
          log::warn(log::kServer, "Response body runs past its {} bytes", length);
          co_return false;
        }
        if (event.data.size() == length - sent) {
          held = std::move(event.data);
          continue;
        }
        if (!co_await write_body_part(event.data, !head_sent, gone)) co_return false;
        head_sent = true;
        sent += event.data.size();
      }
    } catch (const std::exception& e) {  // only the source throws
      log::error(log::kServer, "Response body failed: {}", e.what());
    }
    co_return false;
  }

  // Writes `data`, after the prepared head when `with_head`.
  asio::awaitable<bool> write_body_part(std::string_view data, bool with_head, ClientGone& gone) {
    std::array<asio::const_buffer, 2> buffers{with_head ? asio::buffer(head_out_) : asio::const_buffer(),
                                              asio::buffer(data.data(), data.size())};
    const error_code ec = co_await send_all(buffers);
    if (ec) gone.raise();
    co_return !ec;
  }

  // Pulls the next chunk only after the previous one is in the socket. False when the body
  // ended abnormally or the client went away (the connection then closes without the final chunk).
  asio::awaitable<bool> write_stream(BodySource& source, ClientGone& gone, bool chunked) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    std::array<char, 24> size_line{};
    for (;;) {
      if (gone.gone()) co_return false;
      BodyEvent event;
      try {
        event = co_await source.next();
      } catch (const std::exception& e) {
        log::error(log::kServer, "Response body failed: {}", e.what());
        co_return false;
      }
      if (gone.gone()) co_return false;
      if (event.kind == BodyEvent::Kind::Error) co_return false;
      error_code ec;
      if (event.kind == BodyEvent::Kind::End) {
        if (!chunked) co_return false;  // the close ends the body
        ec = co_await send_all(asio::buffer(kLastChunk));
        if (ec) gone.raise();
        co_return !ec;
      }
      if (event.data.empty()) continue;  // an empty chunk would end the body
      if (chunked) {
        auto [end, err] =
            std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, event.data.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
            asio::buffer(event.data), asio::buffer(kCrlf)};
        const std::size_t sent = base::send_now(socket_, buffers, ec);
        if (!ec && sent < asio::buffer_size(buffers)) ec = co_await base::send_rest(socket_, buffers, sent);
      } else {
        const auto buffer = asio::buffer(event.data);
        const std::size_t sent = base::send_now(socket_, buffer, ec);
        if (!ec && sent < buffer.size()) ec = co_await base::send_rest(socket_, buffer, sent);
      }
      if (ec) {
        gone.raise();
        co_return false;
      }
    }
  }

  // Writes all of `buffers`: at once when the socket takes them, else once it has room.
  template <class Buffers>
  asio::awaitable<error_code> send_all(const Buffers& buffers) {
    error_code ec;
    const std::size_t sent = base::send_now(socket_, buffers, ec);
    if (!ec && sent < asio::buffer_size(buffers)) ec = co_await base::send_rest(socket_, buffers, sent);
    co_return ec;
  }

  void append_status_line(unsigned status) {
    head_out_ += "HTTP/1.1 ";
    append_number(status);
    head_out_ += ' ';
    head_out_ += reason_phrase(status);
    head_out_ += "\r\n";
  }

  void append_number(std::size_t value) {
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    head_out_.append(digits.data(), end);
  }

  static std::string_view reason_phrase(unsigned status) {
    const std::string_view reason = base::reason_phrase(status);
    return reason.empty() ? "Unknown" : reason;
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  tcp::socket socket_;
  base::WatchedReads reads_;  // with the worker's close watch; without one, reads wait for readability
  asio::ip::address peer_;
  std::shared_ptr<Service> service_;
  Limits limits_;
  Deadline::Clock::time_point accepted_;
  boost::beast::flat_buffer buffer_;  // read, not yet parsed
  std::size_t buffer_cap_;
  Wakeup data_ready_;  // reader -> request loop: bytes arrived or input ended
  Deadline deadline_;  // the time-out of the current phase
  Phase phase_ = Phase::Head;
  std::shared_ptr<ClientGone> current_gone_;  // request being answered, if any
  std::optional<RequestParser> parser_;       // of the request being read or answered
  StreamedBody* streamed_ = nullptr;          // the body being streamed to the route, if any
  std::string head_out_;                      // reused for every response head
  bool read_closed_ = false;                  // no more input (end, error or reset)
  bool reader_paused_ = false;                // the buffer was full: no wait outstanding
  bool discard_input_ = false;                // closing: drop whatever still arrives
  bool take_failed_ = false;                  // read bytes could not be kept: the input ends
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string first_bytes,
                                  std::shared_ptr<Service> service, Limits limits,
                                  std::chrono::steady_clock::time_point accepted,
                                  std::shared_ptr<base::CloseWatch> watch) {
  auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(first_bytes),
                                                      std::move(service), limits, accepted, std::move(watch));
  co_await connection->run();
}

}  // namespace varnhold::http::detail
