#pragma once
// `varnhold doctor`: loads the configuration as the service does and checks, in parallel and
// each bounded in time, what the first request would otherwise find out. Never sends a chat
// request; a key goes only to its own upstream and is never part of a verdict.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "setup/checks.hpp"

namespace varnhold::setup {

struct DoctorOptions {
  std::filesystem::path config_path;
  std::chrono::milliseconds timeout{3000};  // per check
};

// Every verdict, in a fixed order; only the configuration's when it does not load.
std::vector<Check> run_doctor(const DoctorOptions& options);

// One line per check (and an indented `fix:` line under those that have one).
std::string format_text(std::span<const Check> checks);
// {"ok": bool, "checks": [{"name", "status", "message", "fix"}]}
std::string format_json(std::span<const Check> checks);
// 0 when no check failed, 1 otherwise.
int exit_status(std::span<const Check> checks);

}  // namespace varnhold::setup
