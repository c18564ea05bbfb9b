#pragma once
// A loopback upstream for streamed request bodies: it counts a chunked body's bytes as they
// arrive (so a test can tell that the first ones came before the last were sent), then
// answers "ok". One connection; bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace varnhold::testing {

// `aborted` is set when the connection ends before the body's last chunk.
class CountingUpstream {
 public:
  CountingUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  std::atomic<std::size_t> received{0};  // bytes read, head and framing included
  std::atomic<bool> ended{false};
  std::atomic<bool> aborted{false};

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[64 * 1024];
    std::size_t head_end = std::string::npos;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        aborted = true;
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        if ((head_end = data.find("\r\n\r\n")) == std::string::npos) continue;
        data.erase(0, head_end + 4);
      }
      received += static_cast<std::size_t>(n);
      if (data.size() > 64 * 1024) data.erase(0, data.size() - 16);  // the tail shows the end
      if (data.ends_with("\r\n0\r\n\r\n")) {
        ended = true;
        const std::string_view answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        break;
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace varnhold::testing
