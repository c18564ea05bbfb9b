#pragma once
// The service's view of the keys file: every key with its use, indexed by digest in an
// open-addressing table built once. Immutable after construction, so worker threads read it
// without locks; a reload builds a new one (see Gate).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "auth/digest.hpp"
#include "auth/key_record.hpp"
#include "auth/key_use.hpp"

namespace varnhold::auth {

class KeyTable {
 public:
  // `uses[i]` belongs to `records[i]`; a missing (null) one is made fresh.
  KeyTable(std::vector<KeyRecord> records, std::vector<std::shared_ptr<KeyUse>> uses);

  // The index of the key whose digest is `digest`. The slot comes from the digest's first
  // bytes; each candidate is compared whole with same_digest. No allocation.
  std::optional<std::uint32_t> find(const Digest& digest) const noexcept;

  std::size_t size() const noexcept { return records_.size(); }
  const KeyRecord& record(std::uint32_t i) const noexcept { return records_[i]; }
  KeyUse& use(std::uint32_t i) const noexcept { return *uses_[i]; }
  const std::shared_ptr<KeyUse>& shared_use(std::uint32_t i) const noexcept { return uses_[i]; }
  // The index of the key named `name`, for carrying use over to a new table.
  std::optional<std::uint32_t> find_name(std::string_view name) const noexcept;

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  std::vector<KeyRecord> records_;  // sorted by name
  std::vector<std::shared_ptr<KeyUse>> uses_;
  std::vector<std::uint32_t> slots_;  // record indexes; a power of two, at most half full
  std::uint64_t mask_ = 0;
};

}  // namespace varnhold::auth
