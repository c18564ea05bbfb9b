/*
 * Finds header fields and carries the client-gone signal to its subscribers. ClientGone holds
 * callbacks in subscription order until raise() takes them out and runs them. GoneSubscription
 * owns one token and gives it back when destroyed or assigned over.
 */
#include "http/message.hpp"

#include <algorithm>

namespace varnhold::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

ClientGone::Token ClientGone::subscribe(Callback cb) {
  if (gone_) {
    // Nothing is stored here; tokens start at 1, so 0 tells GoneSubscription there is nothing to
    // unsubscribe.
    cb();
    return 0;
  }
  const Token token = next_++;
  callbacks_.emplace_back(token, std::move(cb));
  return token;
}

void ClientGone::unsubscribe(Token token) {
  std::erase_if(callbacks_, [token](const auto& entry) { return entry.first == token; });
}

void ClientGone::raise() {
  if (gone_) return;
  // Set before the callbacks run, so a subscribe() from inside one fires at once and a nested
  // raise() returns.
  gone_ = true;
  // One at a time from the front: a callback that drops another subscription keeps it from running.
  while (!callbacks_.empty()) {
    Callback cb = std::move(callbacks_.front().second);
    // Erased before the call, because the callback may itself change callbacks_.
    callbacks_.erase(callbacks_.begin());
    cb();
  }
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
