#pragma once
// Test helper: standard output redirected into a pipe while a test logs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace varnhold::log {

// Standard output redirected into a pipe that a reader thread drains.
class CapturedStdout {
 public:
  CapturedStdout() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Restores standard output and returns everything written meanwhile.
  std::string finish() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(read_fd_);
    return text_;
  }

 private:
  int saved_ = -1, read_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace varnhold::log
