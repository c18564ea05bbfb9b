#pragma once

#include <string>

namespace varnhold::wire {

// A JSON value kept as the text it was received as (whitespace between tokens removed), so it can be
// written back unchanged: members in received order, numbers as written. Owned by its record; plain value.
struct RawJson {
  std::string text;  // one complete JSON value

  bool operator==(const RawJson&) const = default;
};

}  // namespace varnhold::wire
