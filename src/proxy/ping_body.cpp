#include "proxy/ping_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace varnhold::proxy {
namespace {

namespace asio = boost::asio;

// What a pull of the source and the body's wait share; lives as long as either.
struct Pull {
  explicit Pull(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<http::BodyEvent> result;
};

class PingBody final : public http::BodySource {
 public:
  PingBody(std::unique_ptr<http::BodySource> source, std::string ping, std::chrono::milliseconds interval)
      : source_(std::move(source)), ping_(std::move(ping)), interval_(interval) {}

  asio::awaitable<http::BodyEvent> next() override {
    if (!pull_) {
      pull_ = std::make_shared<Pull>(co_await asio::this_coro::executor);
      // The pull holds the source and its shared state; the wait below is the only thing a
      // dropped body abandons.
      asio::co_spawn(pull_->timer.get_executor(), pull(source_, pull_),
                     [](std::exception_ptr) {});
    }
    if (!pull_->result) {
      pull_->timer.expires_after(interval_);
      boost::system::error_code ec;
      co_await pull_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!pull_->result) co_return http::BodyEvent::chunk(ping_);  // silent for a whole interval
    http::BodyEvent event = std::move(*pull_->result);
    pull_.reset();
    co_return event;
  }

 private:
  static asio::awaitable<void> pull(std::shared_ptr<http::BodySource> source, std::shared_ptr<Pull> state) {
    http::BodyEvent event;
    try {
      event = co_await source->next();
    } catch (...) {
      event = http::BodyEvent::error();
    }
    state->result = std::move(event);
    state->timer.cancel();
  }

  std::shared_ptr<http::BodySource> source_;
  std::string ping_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<Pull> pull_;  // the source's pull under way
};

}  // namespace

std::unique_ptr<http::BodySource> with_pings(std::unique_ptr<http::BodySource> source, std::string ping,
                                             std::chrono::milliseconds interval) {
  return std::make_unique<PingBody>(std::move(source), std::move(ping), interval);
}

}  // namespace varnhold::proxy
