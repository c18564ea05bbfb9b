/*
 * Counts one key's requests and tokens and decides whether its limits admit another request. A
 * request passes through admit first, and its tokens are added later, once known. Both also book
 * into pending entries per day, which a flush takes out and can put back if storing them fails.
 * The mutex guards the day, the minute window and the pending entries, while the running totals
 * are relaxed atomics.
 */
#include "auth/key_use.hpp"

namespace varnhold::auth {

namespace {

constexpr auto kMinute = std::chrono::minutes(1);

std::chrono::sys_days day_of(Clock::time_point t) noexcept {
  return std::chrono::floor<std::chrono::days>(t);
}

// Rounds up and never gives 0, so a wait of 200 ms becomes 1 second and a client does not retry
// too early.
std::uint64_t whole_seconds_until(Clock::duration left) noexcept {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  return secs < 1 ? 1 : static_cast<std::uint64_t>(secs);
}

}  // namespace

KeyUse::KeyUse(std::chrono::sys_days today, std::uint64_t tokens_today) : day_(today), tokens_today_(tokens_today) {}

// Moves forward only: a clock set back to yesterday does not clear today's tokens.
void KeyUse::roll_day(std::chrono::sys_days today) noexcept {
  if (today > day_) {
    day_ = today;
    tokens_today_ = 0;
  }
}

// Call with m_ held. Two entries cover the day that is ending and the new one around midnight.
PendingUse& KeyUse::pending_for(std::chrono::sys_days day) noexcept {
  for (int i = 0; i < 2; ++i)
    if (pending_used_[i] && pending_[i].day == day) return pending_[i];
  for (int i = 0; i < 2; ++i)
    if (!pending_used_[i]) {
      pending_used_[i] = true;
      pending_[i] = PendingUse{day, 0, 0};
      return pending_[i];
    }
  // Both taken by other days: the flush is far behind; count with the older entry.
  return pending_[0].day < pending_[1].day ? pending_[0] : pending_[1];
}

std::optional<LimitHit> KeyUse::admit(std::optional<std::uint64_t> rpm, std::optional<std::uint64_t> daily_tokens,
                                      Clock::time_point now) noexcept {
  const auto today = day_of(now);
  std::lock_guard lock(m_);
  roll_day(today);
  // Tested before the minute window, so a refusal here uses up no request. Tokens are added after
  // admission, so a request let in just under the limit can carry the count past it.
  if (daily_tokens && tokens_today_ >= *daily_tokens)
    return LimitHit{LimitHit::Kind::DailyTokens, whole_seconds_until(today + std::chrono::days(1) - now)};
  if (rpm) {
    // A clock set back starts a new minute rather than holding the key for the difference.
    if (now - window_start_ >= kMinute || now < window_start_) {
      window_start_ = now;
      window_count_ = 0;
    }
    // With an rpm of 2 and requests at 0, 10 and 20 seconds, the third is refused with a wait of
    // 40. The window starts at a request, not on the clock's minute.
    if (window_count_ >= *rpm) return LimitHit{LimitHit::Kind::Rpm, whole_seconds_until(window_start_ + kMinute - now)};
    ++window_count_;
  }
  ++pending_for(today).requests;
  requests_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void KeyUse::add_tokens(std::uint64_t input, std::uint64_t output, Clock::time_point now) noexcept {
  input_.fetch_add(input, std::memory_order_relaxed);
  output_.fetch_add(output, std::memory_order_relaxed);
  const auto today = day_of(now);
  std::lock_guard lock(m_);
  roll_day(today);
  // False when the clock was set back past day_; the tokens then go to the pending entry of their
  // own day alone.
  if (today == day_) tokens_today_ += input + output;
  pending_for(today).tokens += input + output;
}

void KeyUse::take_pending(std::vector<PendingUse>& out) {
  std::lock_guard lock(m_);
  for (int i = 0; i < 2; ++i) {
    if (!pending_used_[i]) continue;
    if (pending_[i].requests != 0 || pending_[i].tokens != 0) out.push_back(pending_[i]);
    pending_used_[i] = false;
  }
}

// Adds rather than overwrites, because new use may have been counted for that day since
// take_pending.
void KeyUse::restore_pending(const PendingUse& use) {
  std::lock_guard lock(m_);
  PendingUse& p = pending_for(use.day);
  p.requests += use.requests;
  p.tokens += use.tokens;
}

}  // namespace varnhold::auth
