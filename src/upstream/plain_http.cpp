#include "upstream/plain_http.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/ascii.hpp"
#include "base/draining_read.hpp"
#include "base/send_now.hpp"
#include "log/exception_handler.hpp"
#include "upstream/curl_api.hpp"
#include "upstream/curl_error.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace varnhold::upstream::detail {
namespace {

constexpr std::size_t kIdleLimit = 512;  // idle connections kept at most
// A connection buffer's capacity, so the most read at once: it starts small, since every held
// stream keeps one and an event of a paced stream is a few hundred bytes, and doubles after a
// read that filled it, up to one page (as nginx's proxy buffer) for bodies that come in bulk.
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::size_t kReadSize = 4 * 1024;
constexpr std::uint32_t kHeaderLimit = 100 * 1024;  // the largest response head accepted

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Room for the next read: at least 512 bytes, as Beast's own reads.
std::size_t read_room(const beast::flat_buffer& buffer) {
  return std::max<std::size_t>(512, buffer.capacity() - buffer.size());
}

// Keep-alive probes as libcurl sets them; failures leave the defaults.
void tune(tcp::socket& socket, const Options& options) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for base::send_now
  if (!options.keepalive_idle) return;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(options.keepalive_idle->count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Reads a response head and body straight into the transfer's state: header fields with
// lower-case names, each body piece the parser takes from the connection's buffer as its
// own chunk (copied once).
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser(TransferState& state, std::uint64_t& received) : state_(state), received_(received) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  unsigned status = 0;
  Headers headers;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       boost::system::error_code&) override {}

  void on_response_impl(int code, beast::string_view, int, boost::system::error_code& ec) override {
    ec = {};
    status = static_cast<unsigned>(code);
    headers.reserve(12);
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    ec = {};
    headers.emplace_back(base::ascii_lowered(name), std::string(value));
  }

  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) override {
    ec = {};
  }

  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    ec = {};
    queue(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code& ec) override {
    ec = {};
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code& ec) override {
    ec = {};
    queue(body);
    return body.size();
  }

  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  void queue(beast::string_view body) {
    if (body.empty()) return;
    state_.chunks.emplace_back(body.data(), body.size());
    state_.queued += body.size();
    received_ += body.size();
    if (state_.queued > state_.peak.load(std::memory_order_relaxed)) {
      state_.peak.store(state_.queued, std::memory_order_relaxed);
    }
  }

  TransferState& state_;
  std::uint64_t& received_;
};

}  // namespace

struct PlainHttp::Connection final {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<base::CloseWatch> watch)
      : socket(executor), reads(std::move(watch)) {
    buffer.reserve(kFirstReadSize);
  }

  // Reads at most `room` more bytes into the buffer, completing with (error, bytes read).
  // With the engine's close watch, reads skip the recv() that would find nothing
  // (base/draining_read.hpp); once the peer has closed, whatever it sent is here already and
  // is read at once.
  template <class Token>
  auto read_more(std::size_t room, Token&& token) {
    enum class Step { Start, Read, Done };
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, room, step = Step::Start](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          switch (step) {
            case Step::Start:
              if (reads.peer_closed()) break;
              step = Step::Read;
              if (reads.draining()) {
                reads.reading(&socket);
                socket.async_read_some(base::DrainingBuffer{buffer.prepare(room)}, std::move(self));
              } else {
                socket.async_read_some(buffer.prepare(room), std::move(self));
              }
              return;
            case Step::Read:
              reads.reading(nullptr);
              buffer.commit(n);
              // Ended by the close watch, not by an abort (which closes the socket).
              if (ec == asio::error::operation_aborted && reads.peer_closed() && socket.is_open()) break;
              if (n > 0) reads.joined_after_read(socket.native_handle());
              self.complete(ec, n);
              return;
            case Step::Done:
              self.complete(ec, n);
              return;
          }
          n = socket.read_some(buffer.prepare(room), ec);  // non-blocking: never waits
          buffer.commit(n);
          step = Step::Done;
          asio::post(socket.get_executor(), asio::append(std::move(self), ec, n));
        },
        token, socket);
  }

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string key;
  Clock::time_point idle_since{};
  base::WatchedReads reads;  // declared after the socket: leaves the watch before it closes
};

struct PlainHttp::Job final : TransferIo {
  enum class Phase { Resolving, Connecting, Exchanging };

  explicit Job(const asio::any_io_executor& executor) : deadline(executor), room(executor) {}

  void resume_reader() override { room.cancel(); }

  // Ends the transfer's I/O at `at`, with `timed_out` set.
  void arm_deadline(Clock::time_point at) {
    deadline.expires_at(at);
    deadline.async_wait([weak = weak_self](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto job = weak.lock()) {
        job->timed_out = true;
        job->abort();
      }
    });
  }

  // Ends whatever the transfer waits for; its coroutine then sees the cause in the flags.
  void abort() override {
    boost::system::error_code ignored;
    if (resolver) resolver->cancel();
    if (connection) connection->socket.close(ignored);
    deadline.cancel();
    room.cancel();
  }

  std::weak_ptr<Job> weak_self;
  std::shared_ptr<TransferState> state;
  std::shared_ptr<const PlainTarget> target;
  std::string head;  // request line and header fields
  std::unique_ptr<Connection> connection;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer deadline;
  asio::steady_timer room;  // a reader parked on a full queue waits on it
  Clock::time_point started = Clock::now();
  Phase phase = Phase::Connecting;
  bool timed_out = false;
  bool request_sent = false;
  bool body_pulled = false;    // a streamed body cannot be sent again
  std::uint64_t received = 0;  // body bytes
  std::optional<std::uint64_t> length;
};

std::shared_ptr<PlainHttp> PlainHttp::create(const asio::any_io_executor& executor, Loop loop,
                                             const Options& options) {
  return std::shared_ptr<PlainHttp>(new PlainHttp(executor, loop, options));
}

PlainHttp::PlainHttp(const asio::any_io_executor& executor, Loop loop, const Options& options)
    : Engine(executor, loop),
      options_(options),
      watch_(base::CloseWatch::create(this->executor())),
      sweep_(this->executor()) {}

PlainHttp::~PlainHttp() {
  watch_->close();
}

void PlainHttp::start(const std::shared_ptr<TransferState>& state, std::shared_ptr<const PlainTarget> target,
                      const Headers& headers) {
  auto job = std::make_shared<Job>(executor());
  job->weak_self = job;
  job->state = state;
  std::string& head = job->head;
  std::size_t size = 96 + target->path.size() + target->host_field.size();  // all but the caller's fields
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  head.reserve(size);
  head.append(state->method).append(" ").append(target->path).append(" HTTP/1.1\r\n");
  // The fields libcurl sends, in its order: Host, Accept, the caller's, Content-Length.
  if (!has_header(headers, "host")) head.append("Host: ").append(target->host_field).append("\r\n");
  if (!has_header(headers, "accept")) head.append("Accept: */*\r\n");
  for (const auto& [name, value] : headers) {
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  const bool bodiless = state->method == "GET" || state->method == "HEAD";
  if (state->upload.source) {
    if (auto length = state->upload.source->length()) {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
    } else {
      head.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (!has_header(headers, "content-length") && !(bodiless && state->body.empty())) {
    head.append("Content-Length: ");
    fmt::format_to(std::back_inserter(head), "{}", state->body.size());
    head.append("\r\n");
  }
  head.append("\r\n");
  job->target = std::move(target);
  state->io = job;
  state->wake_inline = true;
  asio::co_spawn(executor(), run(shared_from_this(), std::move(job)),
                 log::log_exception(log::kServer, "Plain HTTP transfer"));
}

void PlainHttp::cancel(const std::shared_ptr<TransferState>& state) {
  if (state->cancelled) return;
  state->cancelled = true;
  state->chunks.clear();
  state->queued = 0;
  if (auto io = state->io.lock(); io && !state->finished) io->abort();
  state->io.reset();
  state->mark_finished();
  state->notify();
}

void PlainHttp::resume(const std::shared_ptr<TransferState>& state) {
  if (!state->paused || state->queued >= kQueueLimit || state->finished) return;
  state->paused = false;
  if (auto io = state->io.lock()) io->resume_reader();
}

asio::awaitable<void> PlainHttp::run(std::shared_ptr<PlainHttp> self, std::shared_ptr<Job> job) {
  TransferState& state = *job->state;
  if (state.cancelled) co_return;
  try {
    co_await self->transfer(*job);
  } catch (const std::exception& e) {
    if (!state.finished) {
      Error error;
      error.message = e.what();
      state.error = std::move(error);
    }
  }
  job->deadline.cancel();
  job->room.cancel();
  if (state.cancelled) co_return;  // cancel() already ended the transfer
  state.io.reset();
  state.mark_finished();
  state.notify();
}

// Connects a new connection for `job`; false when it failed (the error is set) or was cancelled.
asio::awaitable<bool> PlainHttp::connect(Job& job) {
  TransferState& state = *job.state;
  auto fail = [&](CURLcode code, std::string message, int os_error) {
    if (state.cancelled) return false;
    if (job.timed_out) {
      code = CURLE_OPERATION_TIMEDOUT;
      message = fmt::format("{} timed out after {} milliseconds",
                            job.phase == Job::Phase::Resolving ? "Resolving" : "Connection",
                            elapsed_ms(job.started));
      os_error = 0;
    }
    state.error = classify({.code = code,
                            .error_buffer = message,
                            .os_errno = os_error,
                            .request_sent = false,
                            .headers_received = false,
                            .url = state.url});
    return false;
  };

  // Resolving and connecting end at the connect time-out or the total one, whichever is sooner.
  std::optional<Clock::time_point> end;
  if (options_.total_timeout.count() > 0) end = job.started + options_.total_timeout;
  if (options_.connect_timeout) {
    auto connect_end = Clock::now() + *options_.connect_timeout;
    if (!end || connect_end < *end) end = connect_end;
  }
  if (end) job.arm_deadline(*end);

  unsigned short port = 0;
  std::from_chars(job.target->port.data(), job.target->port.data() + job.target->port.size(), port);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(job.target->host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    job.phase = Job::Phase::Resolving;
    job.resolver.emplace(executor());
    auto [resolved, results] = co_await job.resolver->async_resolve(
        job.target->host, job.target->port, tcp::resolver::numeric_service, use_tuple);
    job.resolver.reset();
    if (resolved || results.empty()) {
      co_return fail(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: " + job.target->host, 0);
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  job.phase = Job::Phase::Connecting;
  job.connection = std::make_unique<Connection>(executor(), watch_);
  job.connection->key = job.target->authority;
  boost::system::error_code failure;
  for (const auto& endpoint : endpoints) {
    if (state.cancelled || job.timed_out) break;
    boost::system::error_code ignored;
    job.connection->socket.close(ignored);
    job.connection->socket.open(endpoint.protocol(), failure);
    if (failure) continue;
    auto [connected] = co_await job.connection->socket.async_connect(endpoint, use_tuple);
    failure = connected;
    if (!failure) break;
  }
  if (failure || state.cancelled || job.timed_out) {
    job.connection.reset();
    co_return fail(CURLE_COULDNT_CONNECT,
                   fmt::format("Failed to connect to {} port {} after {} ms: {}", job.target->host, port,
                               elapsed_ms(job.started), curl_api().easy_strerror(CURLE_COULDNT_CONNECT)),
                   failure.category() == boost::system::system_category() ? failure.value() : 0);
  }
  tune(job.connection->socket, options_);
  co_return true;
}

asio::awaitable<void> PlainHttp::transfer(Job& job) {
  TransferState& state = *job.state;
  auto fail = [&](CURLcode code, std::string message, int os_error) {
    if (state.cancelled) return;
    if (job.timed_out) {
      code = CURLE_OPERATION_TIMEDOUT;
      message = job.length ? fmt::format(
                                 "Operation timed out after {} milliseconds with {} out of {} bytes received",
                                 elapsed_ms(job.started), job.received, *job.length)
                           : fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                         elapsed_ms(job.started), job.received);
      os_error = 0;
    }
    state.error = classify({.code = code,
                            .error_buffer = message,
                            .os_errno = os_error,
                            .request_sent = job.request_sent,
                            .headers_received = state.headers_done,
                            .url = state.url});
  };
  auto os_error = [](const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? ec.value() : 0;
  };

  // A pooled connection may have been closed by its server while idle; a request that got
  // no answer byte on one is sent again once on a new connection.
  for (bool retried = false;; retried = true) {
    job.connection = retried ? nullptr : take_idle(job.target->authority);
    const bool reused = job.connection != nullptr;
    if (!reused && !co_await connect(job)) co_return;
    if (options_.total_timeout.count() > 0 && !job.timed_out) {
      job.arm_deadline(job.started + options_.total_timeout);
    } else {
      job.deadline.cancel();
    }
    job.phase = Job::Phase::Exchanging;
    Connection& connection = *job.connection;

    std::array<asio::const_buffer, 2> request{asio::buffer(job.head), asio::buffer(state.body)};
    boost::system::error_code written;
    if (const std::size_t sent = base::send_now(connection.socket, request, written);
        !written && sent < asio::buffer_size(request)) {
      written = co_await base::send_rest(connection.socket, request, sent);
    }
    if (state.cancelled) co_return;
    if (!written && state.upload.source) {
      job.body_pulled = true;
      if (auto failed = co_await send_body(job); failed) {
        if (state.cancelled) co_return;
        if (failed->error) {
          state.error = std::move(*failed->error);
          co_return;
        }
        written = failed->socket;
      }
    }
    if (written) {
      if (reused && !retried && !job.timed_out && !job.body_pulled) continue;
      co_return fail(CURLE_SEND_ERROR, "Send failure: " + written.message(), os_error(written));
    }
    job.request_sent = true;

    std::optional<ResponseParser> parser;
    boost::system::error_code read;
    for (;;) {  // interim (1xx) heads are skipped
      parser.emplace(state, job.received);
      parser->skip(state.method == "HEAD");  // an answer to HEAD has a head only
      // The head, as Beast's read_header reads it: bytes after it stay in the buffer.
      while (!read) {
        if (connection.buffer.size() > 0) {
          connection.buffer.consume(parser->put(connection.buffer.data(), read));
          if (read == http::error::need_more) read = {};
        }
        if (read || parser->is_header_done()) break;
        std::tie(read, std::ignore) = co_await connection.read_more(read_room(connection.buffer), use_tuple);
        if (read == asio::error::eof)
          read = parser->got_some() ? http::error::partial_message : http::error::end_of_stream;
      }
      if (read) break;
      if (parser->status < 100 || parser->status >= 200 || parser->status == 101) break;
    }
    if (state.cancelled) co_return;
    if (read) {
      const bool nothing = read == http::error::end_of_stream ||
                           (read == asio::error::connection_reset && !parser->got_some());
      if (nothing && reused && !retried && !job.timed_out && !job.body_pulled) continue;
      if (read == http::error::end_of_stream) co_return fail(CURLE_GOT_NOTHING, "Empty reply from server", 0);
      if (read == http::error::partial_message) {
        co_return fail(CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining", 0);
      }
      if (read.category() == boost::system::system_category() || read == asio::error::eof) {
        co_return fail(CURLE_RECV_ERROR, "Recv failure: " + read.message(), os_error(read));
      }
      co_return fail(CURLE_WEIRD_SERVER_REPLY, "Invalid response head: " + read.message(), 0);
    }

    state.status = parser->status;
    state.headers = std::move(parser->headers);
    // Room for a dozen fields was made while reading; a long stream keeps only what it uses.
    if (!parser->is_done()) state.headers.shrink_to_fit();
    state.headers_done = true;
    // An answer has begun, so the request is never sent again: a long stream does not keep it.
    std::string().swap(job.head);
    std::string().swap(state.body);
    if (auto length = parser->content_length()) job.length = *length;
    // A body of known size (a whole answer, not a stream) is read a page at a time from the start.
    if (job.length && *job.length > connection.buffer.capacity() - connection.buffer.size()) {
      connection.buffer.reserve(std::min<std::size_t>(connection.buffer.size() + *job.length, kReadSize));
    }
    // Body bytes that came with the head are parsed at once: a small answer is then complete
    // before its reader is woken, and needs no further read.
    // (Not eager: an eager parser makes async_read_some wait for the next chunk's header.)
    while (!parser->is_done() && connection.buffer.size() > 0) {
      boost::system::error_code parsed;
      const std::size_t used = parser->put(connection.buffer.data(), parsed);
      connection.buffer.consume(used);
      if (parsed == http::error::need_more) break;
      if (parsed) co_return fail(CURLE_RECV_ERROR, "Invalid response body: " + parsed.message(), 0);
      if (used == 0) break;
    }
    if (!parser->is_done()) state.notify();  // else the end of the transfer wakes the reader

    // The body: each read is parsed at once, every element it completes, so one event of a
    // stream costs one read and one wake-up of the reader.
    while (!parser->is_done()) {
      while (state.queued >= kQueueLimit && !state.cancelled && !job.timed_out) {
        state.paused = true;
        job.room.expires_at(Clock::time_point::max());
        co_await job.room.async_wait(use_tuple);
      }
      if (state.cancelled) co_return;
      const std::uint64_t before = job.received;
      // A read that fills the room grows the buffer for the next one. (Read here rather than in a
      // coroutine of its own, whose frame every held stream would keep while it waits.)
      const std::size_t room = read_room(connection.buffer);
      if (room > connection.buffer.max_size() - connection.buffer.size()) {
        read = http::error::buffer_overflow;
      } else {
        std::size_t n = 0;
        std::tie(read, n) = co_await connection.read_more(room, use_tuple);
        if (n == room && connection.buffer.capacity() < kReadSize) {
          connection.buffer.reserve(std::min(2 * connection.buffer.capacity(), kReadSize));
        }
      }
      if (state.cancelled) co_return;
      if (read == asio::error::eof) {
        read = {};
        parser->put_eof(read);  // a body that runs to the close ends here; any other is cut short
      }
      while (!read && !parser->is_done() && connection.buffer.size() > 0) {
        const std::size_t used = parser->put(connection.buffer.data(), read);
        connection.buffer.consume(used);
        if (read == http::error::need_more) {
          read = {};
          break;
        }
        if (used == 0) break;
      }
      if (job.received != before) state.notify();
      if (read) {
        if (read == http::error::partial_message) {
          if (job.length && !parser->chunked()) {
            co_return fail(
                CURLE_PARTIAL_FILE,
                fmt::format("transfer closed with {} bytes remaining to read", *job.length - job.received),
                0);
          }
          co_return fail(CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining", 0);
        }
        if (read.category() == boost::system::system_category() || read == asio::error::eof) {
          co_return fail(CURLE_RECV_ERROR, "Recv failure: " + read.message(), os_error(read));
        }
        co_return fail(CURLE_RECV_ERROR, "Invalid response body: " + read.message(), 0);
      }
    }

    // Pooled only when the server keeps it open and nothing beyond the answer arrived.
    if (parser->keep_alive() && connection.buffer.size() == 0 && !job.timed_out &&
        !connection.reads.peer_closed()) {
      put_idle(std::move(job.connection));
    } else {
      job.connection.reset();
    }
    co_return;
  }
}

// Sends a streamed body piece by piece, pulling the next piece once the last is written;
// chunked when its size is not known. Nullopt when all of it went out.
asio::awaitable<std::optional<PlainHttp::SendFailure>> PlainHttp::send_body(Job& job) {
  TransferState& state = *job.state;
  BodyStream& source = *state.upload.source;
  const bool chunked = !source.length();
  std::array<char, 24> size_line{};
  for (;;) {
    auto piece = co_await source.next();
    if (state.cancelled) co_return SendFailure{};
    if (!piece) co_return SendFailure{std::move(piece.error()), {}};
    std::array<asio::const_buffer, 3> buffers{};
    std::size_t count = 0;
    if (chunked) {
      const auto end = fmt::format_to(size_line.data(), "{:x}\r\n", piece->size());
      buffers[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data()));
    }
    if (!piece->empty()) buffers[count++] = asio::buffer(*piece);
    if (chunked) buffers[count++] = asio::buffer("\r\n", 2);  // ends the piece, or after "0" the body
    auto [written, n] =
        co_await asio::async_write(job.connection->socket, std::span(buffers.data(), count), use_tuple);
    if (state.cancelled) co_return SendFailure{};
    if (written) co_return SendFailure{std::nullopt, written};
    if (piece->empty()) co_return std::nullopt;
  }
}

std::unique_ptr<PlainHttp::Connection> PlainHttp::take_idle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto connection = std::move(it->second.back());
  it->second.pop_back();
  --idle_count_;
  // One whose server closed it while idle is of no use; the others may still be.
  while (connection->reads.peer_closed() && !it->second.empty()) {
    connection = std::move(it->second.back());
    it->second.pop_back();
    --idle_count_;
  }
  if (connection->reads.peer_closed()) connection.reset();
  if (connection && options_.idle_timeout && Clock::now() - connection->idle_since > *options_.idle_timeout) {
    // The newest is too old, so are all the others.
    idle_count_ -= it->second.size();
    it->second.clear();
    connection.reset();
  }
  idle_published_.store(idle_count_, std::memory_order_relaxed);
  return connection;
}

void PlainHttp::put_idle(std::unique_ptr<Connection> connection) {
  if (idle_count_ >= kIdleLimit) return;  // closed
  const auto now = Clock::now();
  connection->idle_since = now;
  idle_[connection->key].push_back(std::move(connection));
  ++idle_count_;
  idle_published_.store(idle_count_, std::memory_order_relaxed);
  // An armed sweep is due no later than this connection's end.
  if (!sweep_armed_ && options_.idle_timeout) arm_sweep(now + *options_.idle_timeout);
}

void PlainHttp::arm_sweep(Clock::time_point at) {
  sweep_armed_ = true;
  sweep_.expires_at(at);
  sweep_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->sweep_armed_ = false;
    self->drop_expired(Clock::now());
    // The oldest connection left (each list starts with its oldest) is the next one due.
    std::optional<Clock::time_point> oldest;
    for (const auto& [key, list] : self->idle_) {
      if (!list.empty() && (!oldest || list.front()->idle_since < *oldest)) oldest = list.front()->idle_since;
    }
    if (oldest) self->arm_sweep(*oldest + *self->options_.idle_timeout);
  });
}

void PlainHttp::drop_expired(Clock::time_point now) {
  if (!options_.idle_timeout) return;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::size_t fresh = 0;
    while (fresh < list.size() && now - list[fresh]->idle_since >= *options_.idle_timeout) ++fresh;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(fresh));
    idle_count_ -= fresh;
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  idle_published_.store(idle_count_, std::memory_order_relaxed);
}

}  // namespace varnhold::upstream::detail
