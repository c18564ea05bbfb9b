#pragma once
// Runs client coroutines to completion on a test's own io_context, bounded in time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "upstream/http_client.hpp"

// ASSERT_TRUE for coroutines, which cannot `return`.
#define VARNHOLD_CO_ASSERT(condition)         \
  do {                                        \
    if (!(condition)) {                       \
      ADD_FAILURE() << "failed: " #condition; \
      co_return;                              \
    }                                         \
  } while (false)

namespace varnhold::upstream::testing {

class ClientHarness : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make_client(Options options = shared_options(std::chrono::seconds(30))) {
    options.libcurl_only = libcurl_only_;
    auto client = Client::create(io_.get_executor(), options);
    EXPECT_TRUE(client.has_value());
    return client.value();
  }

  // Runs `task` on io_ until it finishes or `limit` passes (then the test fails).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    io_.restart();
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();  // the coroutine still refers to the test's locals
    }
    return future.get();
  }

  // Keeps io_ running until `done()` holds or `limit` passes; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    io_.restart();
    return done();
  }

  boost::asio::io_context io_;
  bool libcurl_only_ = false;  // send http:// URLs through libcurl too
};

// The same tests over both engines that carry http:// transfers.
class BothEngines : public ClientHarness, public ::testing::WithParamInterface<bool> {
 protected:
  BothEngines() { libcurl_only_ = GetParam(); }
};

inline std::string engine_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "libcurl" : "beast";
}

}  // namespace varnhold::upstream::testing
