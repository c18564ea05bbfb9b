#pragma once
// Durations as log lines print them.

#include <chrono>

namespace varnhold::base {

// Seconds since `start` as a 32-bit float: whole seconds plus nanoseconds / 10^9.
inline float elapsed_seconds(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace varnhold::base
