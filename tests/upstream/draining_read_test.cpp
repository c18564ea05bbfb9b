// Reads through DrainingBuffer: after a read that emptied the socket, the next read waits for
// readiness instead of trying recv() first, and still sees every byte, whether the bytes come
// before or after the read starts.
#include "base/draining_read.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

// Counts the recv() and recvmsg() calls of this process that found nothing to read. Defined
// in the test executable, so they come before the C library's (and a sanitizer's) in the
// lookup order.
namespace {
std::atomic<int> g_empty_recvs{0};
ssize_t counted(ssize_t r) {
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) g_empty_recvs.fetch_add(1);
  return r;
}
}  // namespace
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const auto real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  return counted(real(fd, buf, n, flags));
}
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using RecvMsg = ssize_t (*)(int, msghdr*, int);
  static const auto real = reinterpret_cast<RecvMsg>(::dlsym(RTLD_NEXT, "recvmsg"));
  return counted(real(fd, message, flags));
}

namespace varnhold::base {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class DrainingRead : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    writer_.connect(acceptor.local_endpoint());
    acceptor.accept(reader_);
    writer_.set_option(tcp::no_delay(true));
  }

  void send(const std::string& bytes) { asio::write(writer_, asio::buffer(bytes)); }

  // Starts one read of up to `room` bytes and runs the loop until it completes (or 2 s pass).
  std::optional<std::string> read(std::size_t room) {
    std::optional<std::string> got;
    reader_.async_read_some(DrainingBuffer{asio::buffer(space_.data(), room)},
                            [&](boost::system::error_code ec, std::size_t n) {
                              got = ec ? "error: " + ec.message() : std::string(space_.data(), n);
                            });
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!got && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(50));
    return got;
  }

  asio::io_context io_;
  tcp::socket writer_{io_};
  tcp::socket reader_{io_};
  std::array<char, 64> space_{};
};

TEST_F(DrainingRead, EveryByteArrivesWhetherSentBeforeOrAfterTheReadStarts) {
  send("first");
  EXPECT_EQ(read(64), "first");  // short: the socket is empty now
  send("sent before the read");  // its readiness event re-enables the first attempt
  EXPECT_EQ(read(64), "sent before the read");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send("sent while waiting");
  });
  EXPECT_EQ(read(64), "sent while waiting");
  later.join();
  send("0123456789");
  EXPECT_EQ(read(4), "0123");  // a full read leaves the rest to the next attempt
  EXPECT_EQ(read(64), "456789");
  writer_.close();
  EXPECT_EQ(read(64), "error: End of file");
}

TEST_F(DrainingRead, NoEmptyRecvBeforeWaitingOnceTheSocketWasDrained) {
  send("one event");
  ASSERT_EQ(read(64), "one event");
  const int before = g_empty_recvs.load();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send("the next event");
  });
  EXPECT_EQ(read(64), "the next event");
  later.join();
  EXPECT_EQ(g_empty_recvs.load() - before, 0);
}

}  // namespace
}  // namespace varnhold::base
