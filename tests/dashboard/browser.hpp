#pragma once
// What the browser test needs around the page: a network of its own, and headless Chromium run
// as a child process with a time limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::dashboard::testing {

// Moves this process into a network namespace of its own with only loopback up, so nothing it
// starts can reach another host. False (and nothing changed) where that is not permitted.
bool isolate_network();

struct BrowserRun {
  int exit_code = -1;  // -1: killed at the time limit
  std::string out;     // standard output (the DOM for --dump-dom)
  std::string err;     // standard error (console messages with --enable-logging=stderr)
};

// The chromium executable on PATH, if any.
std::optional<std::string> find_chromium();

// Runs headless Chromium with `args` added to the fixed flags that turn off its own network
// traffic, with a fresh profile under `work`; kills its process group after `limit`.
BrowserRun run_chromium(const std::string& chromium, const std::vector<std::string>& args,
                        const std::filesystem::path& work, std::chrono::seconds limit);

}  // namespace varnhold::dashboard::testing
