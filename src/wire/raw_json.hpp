#pragma once

#include <string>
#include <vector>

namespace varnhold::wire {

// A JSON value kept as the text it was received as (whitespace between tokens removed), so it can be
// written back unchanged: members in received order, numbers as written. Owned by its record; plain value.
struct RawJson {
  std::string text;  // one complete JSON value

  bool operator==(const RawJson&) const = default;
};

// A key that its record does not model, kept so that it is passed on: the key, and its value byte for byte as
// received (whitespace inside included).
struct RawMember {
  std::string key;
  std::string value;  // one complete JSON value

  bool operator==(const RawMember&) const = default;
};

// The keys a record does not model, in the order received; a repeated key is kept each time.
using RawMembers = std::vector<RawMember>;

}  // namespace varnhold::wire
