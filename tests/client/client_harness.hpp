#pragma once
// Runs client coroutines to completion on a test's own io_context, bounded in time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "client/http_client.hpp"

namespace varnhold::client::testing {

class ClientHarness : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make_client(Options options = shared_options(std::chrono::seconds(30))) {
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

  boost::asio::io_context io_;
};

}  // namespace varnhold::client::testing
