// Processed images kept by their input's digest, least recently used out past a byte bound.
// Thread-safe: connection threads look up, pool threads insert.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "image/digest.hpp"
#include "image/types.hpp"

namespace varnhold::image {

class ResultCache {
 public:
  explicit ResultCache(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // A copy of the kept outcome (its bytes shared), now the most recently used.
  std::optional<Outcome> find(const Digest& key);
  // Keeps `outcome` (an entry larger than the whole bound is not kept), dropping the least recently used.
  void put(const Digest& key, Outcome outcome);

  std::uint64_t bytes() const;
  std::size_t size() const;

  // What an entry is charged: its bytes, its strings and a fixed overhead.
  static std::uint64_t cost(const Outcome& outcome);

 private:
  struct Entry {
    Digest key;
    Outcome outcome;
    std::uint64_t cost;
  };
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace varnhold::image
