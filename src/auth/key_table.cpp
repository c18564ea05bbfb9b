/*
 * Builds a fixed lookup table over the loaded keys and answers queries by digest or by name with a
 * record index. The constructor sorts the records, keeps each use counter at the same index as its
 * record, then fills a hash table of indexes with linear probing. Lookups rely on that order and
 * on the table having empty slots.
 */
#include "auth/key_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace varnhold::auth {

namespace {

std::uint64_t slot_hash(const Digest& digest) noexcept {
  std::uint64_t h = 0;
  std::memcpy(&h, digest.data(), sizeof h);  // a digest's bytes are already uniform
  return h;
}

}  // namespace

KeyTable::KeyTable(std::vector<KeyRecord> records, std::vector<std::shared_ptr<KeyUse>> uses) {
  uses.resize(records.size());
  std::vector<std::uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indexes rather than records, so that records and uses can then be moved in the same
  // order and stay paired.
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) { return records[a].name < records[b].name; });
  records_.reserve(records.size());
  uses_.reserve(records.size());
  for (const std::uint32_t i : order) {
    records_.push_back(std::move(records[i]));
    uses_.push_back(uses[i] ? std::move(uses[i]) : std::make_shared<KeyUse>());
  }

  // Five records ask for 10 slots and get 16. At least half the slots stay empty, which is what
  // ends the probe loop in find, and a power of two lets mask_ replace a modulo.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, records_.size() * 2));
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  for (std::uint32_t i = 0; i < records_.size(); ++i) {
    if (find(records_[i].digest)) continue;  // the file keeps digests unique; a copy would be unreachable
    std::uint64_t slot = slot_hash(records_[i].digest) & mask_;
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
    slots_[slot] = i;
  }
}

std::optional<std::uint32_t> KeyTable::find(const Digest& digest) const noexcept {
  for (std::uint64_t slot = slot_hash(digest) & mask_;; slot = (slot + 1) & mask_) {
    const std::uint32_t i = slots_[slot];
    if (i == kEmpty) return std::nullopt;
    if (same_digest(records_[i].digest, digest)) return i;
  }
}

std::optional<std::uint32_t> KeyTable::find_name(std::string_view name) const noexcept {
  // The binary search depends on the constructor's sort by name.
  const auto it = std::ranges::lower_bound(records_, name, {}, [](const KeyRecord& r) -> std::string_view { return r.name; });
  if (it == records_.end() || it->name != name) return std::nullopt;
  return static_cast<std::uint32_t>(it - records_.begin());
}

}  // namespace varnhold::auth
