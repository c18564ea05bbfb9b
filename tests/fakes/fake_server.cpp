/*
 * Runs a loopback HTTP/1.1 server with one accepting thread and one thread per connection, which
 * parses a request, records it and then calls the handler, over and over. Socket waits go through
 * wait_fd(), which also polls stop_fd_, so a single eventfd write wakes them all; sleepers wait on
 * changed_ instead. mutex_ guards the request list and the thread list, and record() is the way to
 * change shared state and wake waiters. Code that already holds mutex_ must not call record(),
 * since the mutex is not recursive.
 */
#include "fakes/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace varnhold::testing {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Converts ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Leaves out the blank line that ends a head, so that callers can still append their framing
// header.
std::string head(unsigned status, const FakeHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact and stored names are lower case, so "Content-Length" finds nothing;
    // of duplicates the first wins.
    if (key == name) return value;
  }
  return std::nullopt;
}

// --- FakeConnection ---

bool FakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0 || peer_gone_) return false;
    // MSG_DONTWAIT turns a full socket buffer into EAGAIN, so the waiting happens in wait_fd(),
    // where a stop can end it. MSG_NOSIGNAL makes a vanished peer an error return rather than a
    // SIGPIPE that would kill the test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      server_.bytes_sent_ += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The first counter only grows; the second is raised just for the duration of the wait, so a
      // test can see a stall while it lasts.
      ++server_.blocked_writes_;
      ++server_.blocked_now_;
      auto ready = server_.wait_fd(fd_, POLLOUT, std::nullopt);
      --server_.blocked_now_;
      if (ready != FakeServer::Ready::Yes) return false;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    note_peer_gone();
    return false;
  }
  return true;
}

bool FakeConnection::respond(unsigned status, std::string_view body, const FakeHeaders& headers) {
  std::string out = head(status, headers);
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return write(out);
}

bool FakeConnection::start_chunked(unsigned status, const FakeHeaders& headers) {
  return write(head(status, headers) + "transfer-encoding: chunked\r\n\r\n");
}

bool FakeConnection::write_chunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes of data give "1a\r\n".
  int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(length));
  out += data;
  out += "\r\n";
  return write(out);
}

bool FakeConnection::end_chunked() {
  return write("0\r\n\r\n");
}

bool FakeConnection::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(server_.mutex_);
  // The predicate is checked again on each wakeup, so a notification from record() does not cut
  // the sleep short; only stopping does.
  return !server_.changed_.wait_for(lock, duration, [this] { return server_.stopping_.load(); });
}

bool FakeConnection::wait_peer_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !peer_gone_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (server_.wait_fd(fd_, POLLIN | POLLRDHUP, left) != FakeServer::Ready::Yes) return false;
    char scratch[4096];
    ssize_t got = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    // Zero is an orderly close and errors such as a connection reset count as gone too; EAGAIN and
    // EINTR just lead to another wait.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) note_peer_gone();
  }
  return peer_gone_;
}

void FakeConnection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void FakeConnection::close_with(std::string_view last) {
  if (fd_ < 0) return;
  // Corked, the bytes wait in the send queue; the shutdown then adds its FIN to them.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  write(last);
  ::shutdown(fd_, SHUT_WR);
  close();
}

void FakeConnection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close() discard unsent data and send a RST
  // instead of a FIN.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void FakeConnection::note_peer_gone() {
  // Reads and writes may both discover the loss; the flag keeps one connection from being counted
  // twice.
  if (peer_gone_) return;
  peer_gone_ = true;
  server_.record([this] { ++server_.peer_closed_; });
}

// --- FakeServer ---

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("fake server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname() reads back below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("fake server: bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses both descriptors. The socket is already listening, so a
  // client may connect as soon as the constructor returns.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that sleep() cannot test the flag, miss the notification and then
    // wait out its full duration.
    stopping_ = true;
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and wakes present and later polls alike.
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
  // Once the accepting thread has ended, no connection thread can be added, so the list taken
  // below is complete.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connection_threads_);
  }
  // Joined without the mutex, since a finishing connection may still need it in record(). A
  // handler that blocks on something other than the connection's own waits delays this.
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    lock.unlock();
    // Runs unlocked because the condition may call requests() or request_count(), which take the
    // same mutex. A change recorded before the wait begins can go unnoticed, but the 10 ms limit
    // forces another check.
    bool ok = done();
    lock.lock();
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void FakeServer::record(const std::function<void()>& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  changed_.notify_all();
}

FakeServer::Ready FakeServer::wait_fd(int fd, short events,
                                      std::optional<std::chrono::milliseconds> timeout) const {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int result = ::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
    if (result < 0 && errno == EINTR) continue;
    // Stopping takes precedence even when the watched descriptor is ready as well.
    if (result < 0 || fds[1].revents != 0) return Ready::Stopped;
    if (result == 0) return Ready::TimedOut;
    // Also returned for a hangup or socket error, which the caller's next send or receive then
    // reports.
    return Ready::Yes;
  }
}

void FakeServer::accept_loop() {
  int next_id = 1;
  while (wait_fd(listen_fd_, POLLIN, std::nullopt) == Ready::Yes) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int id = next_id++;
    record([&] {
      ++accepted_;
      // Starting the thread under the mutex is harmless: if it reaches record() early, it waits
      // until this change is done.
      connection_threads_.emplace_back([this, fd, id] { serve(fd, id); });
    });
  }
}

void FakeServer::serve(int fd, int id) {
  FakeConnection conn(*this, fd, id);
  while (!conn.closed() && !stopping_) {
    auto request = read_request(conn);
    if (!request) break;
    // Recorded before the handler runs, so a client that has its answer can rely on the request
    // being in requests().
    record([&] { requests_.push_back(*request); });
    handler_(*request, conn);
  }
  // FakeConnection has no destructor that closes the descriptor, so it is done here; after a close
  // by the handler this does nothing.
  conn.close();
}

std::optional<ReceivedRequest> FakeServer::read_request(FakeConnection& conn) {
  std::string& buffer = conn.buffer_;
  // Reads more bytes into the buffer; false at end of stream or when stopping.
  auto fill = [&]() -> bool {
    if (wait_fd(conn.fd_, POLLIN, std::nullopt) != Ready::Yes) return false;
    char scratch[16384];
    ssize_t got = ::recv(conn.fd_, scratch, sizeof scratch, 0);
    if (got <= 0) {
      if (got == 0 || errno != EINTR) conn.note_peer_gone();
      // An interrupted read counts as success with nothing added, and the callers' loops simply
      // try again.
      return got < 0 && errno == EINTR;
    }
    buffer.append(scratch, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  // Bytes left over from the previous request are searched first, so pipelined requests need no
  // new read.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  ReceivedRequest request;
  request.connection = conn.id_;
  // A view into the buffer, valid only until the erase below; method, target and headers are
  // therefore copied out.
  std::string_view text(buffer.data(), end);
  auto line_end = text.find("\r\n");
  std::string_view request_line = text.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  // For "GET /v1 HTTP/1.1" the spaces are at 3 and 7, so 7 - 3 - 1 = 3 characters from position 4
  // give "/v1".
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);
  while (!rest.empty()) {
    auto next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  buffer.erase(0, end + 4);

  // Content-Length is tried before chunked coding; with neither, the body stays empty. Bytes past
  // the body remain buffered for the next request.
  if (auto length = request.header("content-length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    while (buffer.size() < size) {
      if (!fill()) return std::nullopt;
    }
    request.body = buffer.substr(0, size);
    buffer.erase(0, size);
  } else if (auto coding = request.header("transfer-encoding"); coding && lower(*coding) == "chunked") {
    while (true) {
      std::size_t line;
      while ((line = buffer.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::size_t size = std::strtoull(buffer.substr(0, line).c_str(), nullptr, 16);
      // A whole frame is awaited: size line, CRLF, data, CRLF. For "4\r\nabcd\r\n" that is 1 + 2 +
      // 4 + 2 = 9 bytes.
      while (buffer.size() < line + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      request.body += buffer.substr(line + 2, size);
      // The closing zero-size frame is erased too, before the loop ends, so the buffer then starts
      // at the next request.
      buffer.erase(0, line + 2 + size + 2);
      if (size == 0) break;  // trailers are not expected
    }
  }
  return request;
}

}  // namespace varnhold::testing
