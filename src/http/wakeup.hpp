#pragma once
// Internal to the transport: a wake-up call between two coroutines of one connection.
// Owned by the connection; used only on the connection's executor. One waiter at a time;
// a notify that comes before the wait is kept, so no wake-up is lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnhold::http::detail {

class Wakeup {
 public:
  // The timer stays set to never expire: a wait ends only through notify's cancel, and neither
  // a wait nor a notify without a waiter touches the timer queue.
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> wait() {
    if (!pending_) {
      waiting_ = true;
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      waiting_ = false;
    }
    pending_ = false;
  }

  void notify() {
    pending_ = true;
    if (waiting_) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
  bool waiting_ = false;  // a wait is outstanding on the timer
};

}  // namespace varnhold::http::detail
