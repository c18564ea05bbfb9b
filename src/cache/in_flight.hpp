#pragma once
// Single flight: while one request for a key is being answered upstream, identical requests
// wait for it instead of going upstream too. The first to join a key leads; later ones follow
// and are woken, on their own executors, with the entry the leader stored, or with nothing when
// the leader failed or stored nothing. A follower that waits too long goes on alone.
//
// Followers must run on a single-threaded executor (an io_context run by one thread, or a
// strand): their timers are only touched there. The object itself is shared by all threads and
// must outlive every join and ticket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cache/entry.hpp"
#include "cache/key.hpp"

namespace varnhold::cache {

class InFlight {
 public:
  // The leader's duty to end its flight: finish() with the entry it stored, or with nothing.
  // Dropped without finish(), it ends the flight with nothing (followers go upstream).
  class Ticket {
   public:
    Ticket(InFlight& owner, const Key& key) : owner_(&owner), key_(key) {}
    Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { finish(std::nullopt); }

    void finish(std::optional<Entry> entry) {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->finish(key_, std::move(entry));
    }

   private:
    InFlight* owner_;
    Key key_;
  };

  struct Leader {
    Ticket ticket;
  };
  struct Follower {
    std::shared_ptr<const Entry> entry;  // null: the leader failed or the wait timed out
  };
  // Follower first: a default Role is "go upstream alone", which asio needs to hold results.
  using Role = std::variant<Follower, Leader>;

  // Leader when no request for `key` is in flight, else Follower once the leader finished or
  // `timeout` passed.
  boost::asio::awaitable<Role> join(const Key& key, std::chrono::steady_clock::duration timeout);

  // Keys with a leader, and the followers waiting on one key (for tests and statistics).
  std::size_t size() const;
  std::size_t followers(const Key& key) const;

 private:
  struct Waiter;
  void finish(const Key& key, std::optional<Entry> entry);

  mutable std::mutex m_;
  std::unordered_map<Key, std::vector<std::shared_ptr<Waiter>>, KeyHash> flights_;
};

}  // namespace varnhold::cache
