/*
 * Callers of the same key share one result through a mutex-guarded map, where an entry's presence
 * marks a running flight and its vector holds the waiters. join() either creates the entry and
 * returns a ticket, or adds a waiter and sleeps on its timer. finish() removes the entry and posts
 * the result to each waiter's executor.
 */
#include "cache/in_flight.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace varnhold::cache {

namespace asio = boost::asio;

// One follower. Its fields are only touched on its executor.
struct InFlight::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
  std::shared_ptr<const Entry> entry;
};

asio::awaitable<InFlight::Role> InFlight::join(const Key& key, std::chrono::steady_clock::duration timeout) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lk(m_);
    // Insertion and test are one step under the lock, so two simultaneous callers cannot both
    // lead.
    const auto [flight, first] = flights_.try_emplace(key);
    if (!first) {
      waiter = std::make_shared<Waiter>(executor);
      flight->second.push_back(waiter);
    }
  }
  if (!waiter) co_return Leader{Ticket(*this, key)};

  // Nothing can wake the waiter before this wait starts: wake-ups are posted to this executor.
  waiter->timer.expires_after(timeout);
  boost::system::error_code ec;
  // A cancelled wait lands in ec instead of throwing; done, not ec, tells a wake-up from a
  // timeout.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (waiter->done) co_return Follower{std::move(waiter->entry)};

  // Timed out: leave the flight. A wake-up already on its way finds nobody waiting.
  {
    std::lock_guard lk(m_);
    // By now the key may be gone or belong to a newer flight; then nothing is erased.
    if (const auto flight = flights_.find(key); flight != flights_.end()) std::erase(flight->second, waiter);
  }
  co_return Follower{nullptr};
}

void InFlight::finish(const Key& key, std::optional<Entry> entry) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(m_);
    const auto flight = flights_.find(key);
    if (flight == flights_.end()) return;
    waiters = std::move(flight->second);
    flights_.erase(flight);
  }
  std::shared_ptr<const Entry> shared = entry ? std::make_shared<const Entry>(std::move(*entry)) : nullptr;
  for (auto& waiter : waiters) {
    // Fetched first because the capture below moves waiter out.
    const auto executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter), shared] {
      // If the timer has expired but join() has not yet resumed, cancel() stops nothing, and done
      // still delivers the entry.
      waiter->done = true;
      waiter->entry = shared;
      waiter->timer.cancel();
    });
  }
}

std::size_t InFlight::size() const {
  std::lock_guard lk(m_);
  return flights_.size();
}

std::size_t InFlight::followers(const Key& key) const {
  std::lock_guard lk(m_);
  const auto flight = flights_.find(key);
  return flight == flights_.end() ? 0 : flight->second.size();
}

}  // namespace varnhold::cache
