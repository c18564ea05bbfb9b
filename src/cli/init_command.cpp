// `varnhold init`: the command line of setup::run_init.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "config/user_config.hpp"
#include "setup/discovery.hpp"
#include "setup/init.hpp"

namespace varnhold::cli {

namespace {

// Treats a variable set to nothing like one that is not set, so an empty OPENAI_API_KEY counts as
// no key. The value is copied, since later changes to the environment may overwrite what getenv
// points to.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int run_init_command(int argc, char** argv) {
  CLI::App app{"Write a starting configuration: finds a local model server on the usual loopback ports "
               "(llama.cpp 8080/8081, Ollama 11434, vLLM 8000, LM Studio 1234) and fills in what it serves. "
               "VARNHOLD_INIT_PORTS=\"p1,p2\" replaces the ports probed (meant for tests).",
               "varnhold init"};
  std::string path;
  setup::InitOptions options;
  app.add_option("--config", path, "File to write (default: $XDG_CONFIG_HOME/varnhold/config.yaml)");
  app.add_flag("--force", options.force, "Replace the file if it exists");
  app.add_flag("--write-keys", options.write_keys, "Write OPENAI_API_KEY and ANTHROPIC_API_KEY into the file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (path.empty()) {
    // The per-user location is looked up only without --config, so an explicit path works even
    // where no home directory is known.
    const auto user_file = config::user_config_file();
    if (!user_file) {
      std::cerr << "Error: no home directory to write to; pass --config FILE\n";
      return 1;
    }
    options.path = *user_file;
  } else {
    options.path = path;
  }
  options.ports = setup::usual_model_ports();
  // The variable replaces the usual ports rather than adding to them: "8080,9000" leaves just
  // those two. A list that cannot be parsed ends the command before run_init, so nothing is
  // written.
  if (const auto ports = environment("VARNHOLD_INIT_PORTS")) {
    const auto parsed = setup::parse_port_list(*ports);
    if (!parsed) {
      std::cerr << "Error: VARNHOLD_INIT_PORTS must be port numbers separated by commas\n";
      return 2;
    }
    options.ports = *parsed;
  }
  // Both keys are collected whether or not --write-keys was given; the flag travels beside them in
  // the options.
  options.openai_key = environment("OPENAI_API_KEY");
  options.anthropic_key = environment("ANTHROPIC_API_KEY");
  return setup::run_init(options, std::cout, std::cerr);
}

}  // namespace varnhold::cli
