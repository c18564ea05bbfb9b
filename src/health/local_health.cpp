/*
 * Tracks whether the local model is up and shares out the places for requests to it. Callers
 * obtain a Lease through try_acquire or acquire, and its destruction calls release, which passes
 * the place to the front of the queue. Separately, reported failures flip the up flag and spawn
 * probe, which loops until the flag is set again by itself or by report_success. Atomics let the
 * uncontended paths skip mutex_, which guards the queue, the granted flags, the last failure text
 * and the time of the last change.
 */
#include "health/local_health.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace varnhold::health {

namespace asio = boost::asio;

// Shared ownership lets the waiting coroutine, the queue and the posted cancel drop it in any
// order.
struct LocalHealth::Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;  // touched on its own executor only
  bool granted = false;      // mutex_
};

// Cuts the endpoint at the first path, query or fragment mark after the authority.
// "host:8080/v1/chat" has no scheme, so the search starts at 0, stops at 9 and gives
// "host:8080/health". With no such mark the whole endpoint is kept.
std::string health_url_for(std::string_view endpoint) {
  const std::size_t scheme = endpoint.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = endpoint.find_first_of("/?#", authority);
  return std::string(endpoint.substr(0, path)) + "/health";
}

std::shared_ptr<LocalHealth> LocalHealth::create(Settings settings, std::shared_ptr<upstream::Client> client,
                                                 asio::any_io_executor probe_executor) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // leases and the probe call shared_from_this.
  return std::shared_ptr<LocalHealth>(new LocalHealth(std::move(settings), std::move(client), std::move(probe_executor)));
}

LocalHealth::LocalHealth(Settings settings, std::shared_ptr<upstream::Client> client, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      since_(std::chrono::system_clock::now()) {}

LocalHealth::Lease& LocalHealth::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The place already held is given back before the new one is taken over. The moved-from lease
    // is left with a null owner, so its destructor releases nothing.
    if (owner_) owner_->release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

LocalHealth::Lease::~Lease() {
  if (owner_) owner_->release();
}

bool LocalHealth::has_room() const noexcept {
  if (settings_.max_concurrent == 0) return true;
  return queued_.load(std::memory_order_acquire) == 0 &&
         in_flight_.load(std::memory_order_acquire) < settings_.max_concurrent;
}

// Ignores the queue, so callers that must respect arrival order check it first. With a limit of 2,
// a count of 1 becomes 2 and succeeds, while a count of 2 fails. A failed exchange reloads
// current, so the limit is tested again before each retry.
bool LocalHealth::take_place() noexcept {
  if (settings_.max_concurrent == 0) {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::uint64_t current = in_flight_.load(std::memory_order_acquire);
  while (current < settings_.max_concurrent) {
    if (in_flight_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

std::optional<LocalHealth::Lease> LocalHealth::try_acquire() {
  // Refusing while anyone is queued stops a newcomer from overtaking the waiters.
  if (queued_.load(std::memory_order_acquire) > 0 || !take_place()) return std::nullopt;
  return Lease(shared_from_this());
}

void LocalHealth::release() noexcept {
  // The place is freed before the queue is looked at, so grant_waiters can take it again for the
  // front waiter. It locks mutex_, so a lease must not be destroyed while that mutex is held.
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  if (settings_.max_concurrent == 0 || queued_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mutex_);
  grant_waiters();
}

// The place is taken on the waiter's behalf before it wakes, so in_flight_ already counts it and
// the waiter must not take another.
void LocalHealth::grant_waiters() {
  while (!waiters_.empty() && take_place()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    waiter->granted = true;
    // Cancelling ends the timer wait early. It is posted because the timer belongs to the waiter's
    // executor, which may differ from the releasing thread's.
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

asio::awaitable<std::optional<LocalHealth::Lease>> LocalHealth::acquire(std::shared_ptr<http::ClientGone> gone) {
  if (auto lease = try_acquire()) co_return lease;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_after(settings_.queue_timeout);
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    queued_.fetch_add(1, std::memory_order_acq_rel);
    grant_waiters();  // a place freed since the try
  }
  {
    // The client's connection runs on this thread: its leaving ends the wait here.
    http::GoneSubscription leave(gone, [waiter] { waiter->timer.cancel(); });
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
    }
    // A grant made while queueing needs no wait. One made just after this check posts its cancel
    // to this executor, where it runs once the coroutine has suspended.
    if (!granted) {
      boost::system::error_code ignored;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  // The timer ends alike on time-out, departure and grant, so the flag decides, not the error
  // code. A waiter without a grant is still queued and must remove itself under the same lock, or
  // a later release would give it a place nobody uses.
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    if (!granted) {
      std::erase(waiters_, waiter);
      queued_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  if (!granted) co_return std::nullopt;
  // Adopts the place already counted by grant_waiters. From here each return path gives it back
  // through the destructor or moves it to the caller.
  Lease lease(shared_from_this());
  if (gone && gone->gone()) co_return std::nullopt;  // the place goes to the next one
  co_return lease;
}

void LocalHealth::count_diversion(Diversion reason) noexcept {
  diverted_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void LocalHealth::report_success() {
  failures_.store(0, std::memory_order_relaxed);
  if (!up()) mark(true, {});
}

void LocalHealth::report_failure(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    last_failure_ = std::string(reason);
  }
  // fetch_add returns the old count, hence the + 1: with unhealthy_after at 3, the third failure
  // in a row goes on to mark the model down.
  const std::uint32_t failures = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failures < settings_.unhealthy_after) return;
  bool expected = true;
  // Of several threads reaching the threshold together, one wins the exchange and starts the
  // probe.
  if (!up_.compare_exchange_strong(expected, false)) return;  // already down: its probe runs
  {
    std::lock_guard lock(mutex_);
    since_ = std::chrono::system_clock::now();
  }
  log::warn(log::kServer, "Local model marked down after {} failures in a row: {}; probing {} every {}s", failures,
            reason, settings_.health_url, settings_.health_interval.count());
  // The captured pointer keeps the object alive while the member coroutine runs.
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->probe(); }, asio::detached);
}

// Does nothing when the flag already has the wanted value, so racing calls record and log a change
// once.
void LocalHealth::mark(bool up, std::string_view reason) {
  bool expected = !up;
  if (!up_.compare_exchange_strong(expected, up)) return;
  failures_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    since_ = std::chrono::system_clock::now();
  }
  if (up) log::info(log::kServer, "Local model is up again{}", reason.empty() ? "" : fmt::format(" ({})", reason));
}

asio::awaitable<void> LocalHealth::probe() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!up()) {
    // The wait comes first, so the first probe is sent one interval after the model was marked
    // down.
    timer.expires_after(settings_.health_interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (up()) co_return;  // a request that had to go local was answered meanwhile
    probes_.fetch_add(1, std::memory_order_relaxed);
    upstream::Request request;
    request.method = "GET";
    request.url = settings_.health_url;
    auto transfer = client_->start(std::move(request));
    auto head = co_await transfer->wait_headers();
    // No response headers counts as still down; the loop waits another interval.
    if (!head) continue;
    // llama.cpp answers 503 while it loads; a server without /health (Ollama) answers 404 once it listens.
    const unsigned status = transfer->status();
    if ((status >= 200 && status < 300) || status == 404) mark(true, fmt::format("probe: {}", status));
  }
}

// The counters are read one by one without the lock, so they may belong to slightly different
// moments.
Snapshot LocalHealth::snapshot() const {
  Snapshot s;
  s.up = up();
  s.in_flight = in_flight_.load(std::memory_order_relaxed);
  s.queued = queued_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < s.diverted.size(); ++i) s.diverted[i] = diverted_[i].load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  s.last_failure = last_failure_;
  s.since = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(since_));
  return s;
}

}  // namespace varnhold::health
