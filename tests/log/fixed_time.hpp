#pragma once
// The instant the layout tests print: 2025-01-31T09:05:00.123456Z plus 789 ns that must be
// cut, not rounded.

#include <chrono>

#include "log/line_format.hpp"

namespace varnhold::log {

inline const Clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 31} + std::chrono::hours{9} +
    std::chrono::minutes{5} + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds{123456789});

}  // namespace varnhold::log
