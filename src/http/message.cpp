#include "http/message.hpp"

#include <algorithm>

namespace varnhold::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool ClientGone::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

ClientGone::Token ClientGone::subscribe(Callback cb) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      Token token = next_++;
      callbacks_.emplace_back(token, std::move(cb));
      return token;
    }
  }
  cb();
  return 0;
}

void ClientGone::unsubscribe(Token token) {
  std::unique_lock lock(mutex_);
  std::erase_if(callbacks_, [token](const auto& entry) { return entry.first == token; });
  // The callbacks may be running on the raising thread right now: wait for them, so that
  // whatever they reach may be destroyed once this returns.
  if (running_ && runner_ != std::this_thread::get_id()) done_.wait(lock, [this] { return !running_; });
}

void ClientGone::raise() {
  std::vector<std::pair<Token, Callback>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    callbacks.swap(callbacks_);
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  // Outside the lock: a callback may look at the signal again.
  for (auto& entry : callbacks) entry.second();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  done_.notify_all();
}

GoneSubscription::GoneSubscription(std::shared_ptr<ClientGone> signal, ClientGone::Callback cb)
    : signal_(std::move(signal)) {
  if (signal_) token_ = signal_->subscribe(std::move(cb));
}

GoneSubscription::GoneSubscription(GoneSubscription&& other) noexcept
    : signal_(std::move(other.signal_)), token_(std::exchange(other.token_, 0)) {}

GoneSubscription& GoneSubscription::operator=(GoneSubscription&& other) noexcept {
  if (this != &other) {
    if (signal_ && token_ != 0) signal_->unsubscribe(token_);
    signal_ = std::move(other.signal_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

GoneSubscription::~GoneSubscription() {
  if (signal_ && token_ != 0) signal_->unsubscribe(token_);
}

}  // namespace varnhold::http
