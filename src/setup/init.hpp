#pragma once
// `varnhold init`: finds local model servers on loopback, then writes the starting configuration
// (config/default.yaml with what was found) without replacing a file unless asked to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varnhold::setup {

// One local model server that answered on loopback.
struct FoundServer {
  std::uint16_t port = 0;
  std::vector<std::string> models;  // as its /v1/models lists them; may be empty
  bool varnhold = false;            // a running Varnhold (its /health says so), not a model server
};

struct InitOptions {
  std::filesystem::path path;  // the file to write
  bool force = false;          // replace an existing file
  bool write_keys = false;     // write the keys below into the file
  std::vector<std::uint16_t> ports;  // loopback ports to probe, in order
  std::chrono::milliseconds probe_timeout{300};
  // Replaces the port of the template's server.bind as the one preferred (for tests).
  std::optional<std::uint16_t> preferred_port;
  // The API keys of the environment; only said to be set unless write_keys.
  std::optional<std::string> openai_key;
  std::optional<std::string> anthropic_key;
};

// Asks each port's /v1/models (in parallel, each bounded by `timeout`); the servers that
// answered, in the order of `ports`.
std::vector<FoundServer> find_local_servers(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds timeout);

// Probes, writes the file and tells `out` what it found and how to point clients at it; errors
// go to `err`. Returns the exit status: 0 written, 1 not written.
int run_init(const InitOptions& options, std::ostream& out, std::ostream& err);

}  // namespace varnhold::setup
