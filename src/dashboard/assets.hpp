#pragma once
// The dashboard's files (page, script, style sheet, icon), compiled into the binary from
// src/dashboard/assets at build time.

#include <optional>
#include <string_view>

namespace varnhold::dashboard {

// The bytes of the file of that name (e.g. "app.js"), or nullopt.
std::optional<std::string_view> asset(std::string_view name) noexcept;

}  // namespace varnhold::dashboard
