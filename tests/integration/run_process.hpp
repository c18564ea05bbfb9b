#pragma once
// Runs a program to completion with a chosen environment and working directory,
// capturing its standard output and error; kills it when it outlives the deadline.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnhold::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or by the deadline
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `env` is the child's whole environment (nothing is inherited).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                          std::chrono::milliseconds deadline = std::chrono::seconds(15));

}  // namespace varnhold::testing
