#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests.
//
//   varnhold::testing::FakeServer server([](const ReceivedRequest& request, FakeConnection& conn) {
//     conn.respond(200, R"({"ok":true})", {{"content-type", "application/json"}});
//   });
//   ... send to server.url("/v1/chat/completions") ...
//   EXPECT_EQ(server.requests().at(0).body, "...");
//
// Every accepted connection runs on its own thread: it reads one request, hands it to
// the handler, then reads the next request on the same connection unless the handler
// closed it or the peer went away. The handler writes raw bytes or uses the helpers
// (fixed-length or chunked responses), and may sleep, stall, close abruptly or wait
// for the peer to close. Use the connection's sleep() rather than the thread's so
// that the destructor can stop everything promptly.
// The server records what it received and what happened on its connections;
// all accessors are safe to call from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varnhold::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;   // "/v1/chat/completions"
  FakeHeaders headers;  // names lower case, in order
  std::string body;     // de-chunked
  int connection = 0;   // id of the connection it came on, from 1

  // The first value of header `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeServer;

// One accepted connection, handed to the handler; used by that handler's thread only.
class FakeConnection {
 public:
  int id() const { return id_; }

  // Writes all bytes, waiting while the peer does not read. False once the peer has
  // gone away, the connection was closed or the server stops.
  bool write(std::string_view bytes);
  // A complete response with Content-Length.
  bool respond(unsigned status, std::string_view body, const FakeHeaders& headers = {});
  // A head with "transfer-encoding: chunked", then chunks, then the last chunk.
  bool start_chunked(unsigned status, const FakeHeaders& headers = {});
  bool write_chunk(std::string_view data);
  bool end_chunked();

  // Sleeps, returning early (false) when the server stops.
  bool sleep(std::chrono::milliseconds duration);
  // True once the peer closed its side (reading and dropping what it still sends).
  bool wait_peer_closed(std::chrono::milliseconds timeout);
  // Closes the connection (FIN); reset() closes it with a RST.
  void close();
  // Sends `last` and the close in one segment (the FIN rides on the last bytes), so that the
  // peer learns of both from one readiness event.
  void close_with(std::string_view last);
  void reset();
  bool closed() const { return fd_ < 0; }

 private:
  friend class FakeServer;
  FakeConnection(FakeServer& server, int fd, int id) : server_(server), fd_(fd), id_(id) {}
  void note_peer_gone();

  FakeServer& server_;
  int fd_;
  int id_;
  std::string buffer_;  // bytes read beyond the previous request
  bool peer_gone_ = false;
};

class FakeServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, FakeConnection&)>;

  explicit FakeServer(Handler handler);
  ~FakeServer();  // stops the listener and every connection, bounded in time
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const { return accepted_.load(); }
  // Connections whose peer closed them (seen by a read or a failed write).
  std::size_t connections_closed_by_peer() const { return peer_closed_.load(); }
  std::size_t bytes_sent() const { return bytes_sent_.load(); }
  // Sends that found the socket buffer full and had to wait: the peer was not reading.
  std::size_t blocked_writes() const { return blocked_writes_.load(); }
  // True when a handler is waiting right now for the peer to read.
  bool write_blocked_now() const { return blocked_now_.load() > 0; }

  // Waits until `done()` holds (re-checked whenever something is recorded, at least every 10 ms).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  friend class FakeConnection;
  enum class Ready { Yes, Stopped, TimedOut };

  void accept_loop();
  void serve(int fd, int id);
  std::optional<ReceivedRequest> read_request(FakeConnection& conn);
  Ready wait_fd(int fd, short events, std::optional<std::chrono::milliseconds> timeout) const;
  void record(const std::function<void()>& change);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the server stops
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> connection_threads_;

  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> peer_closed_{0};
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<std::size_t> blocked_writes_{0};
  std::atomic<int> blocked_now_{0};
  std::thread accept_thread_;
};

}  // namespace varnhold::testing
