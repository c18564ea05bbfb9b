/*
 * Keeps outcomes in a list ordered by use, with a map from digest to list node. find() moves a hit
 * to the front; put() evicts from the back until the new cost fits. One mutex guards the list, the
 * map and the byte total, which must change together.
 */
#include "image/cache.hpp"

namespace varnhold::image {

std::uint64_t ResultCache::cost(const Outcome& o) {
  constexpr std::uint64_t kOverhead = 256;  // list node, index slot, Outcome itself
  return kOverhead + (o.bytes ? o.bytes->size() : 0) + o.text.size() + o.media_type.size() + o.reason.size();
}

std::optional<Outcome> ResultCache::find(const Digest& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Relinks the node without copying it, so the iterator kept in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->outcome;
}

void ResultCache::put(const Digest& key, Outcome outcome) {
  const std::uint64_t c = cost(outcome);
  if (c > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    // A replaced entry's cost is released first, so it does not count towards eviction.
    bytes_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }
  while (!order_.empty() && bytes_ + c > max_bytes_) {
    bytes_ -= order_.back().cost;
    // The key lives in the node, so the index entry goes before pop_back() destroys it.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(outcome), c});
  index_.emplace(key, order_.begin());
  bytes_ += c;
}

std::uint64_t ResultCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace varnhold::image
