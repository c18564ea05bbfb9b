// `varnhold doctor`: the command line of setup::run_doctor.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "setup/doctor.hpp"

namespace varnhold::cli {

int run_doctor_command(int argc, char** argv) {
  CLI::App app{"Check a setup: the configuration, the listening address, the local model server, each upstream "
               "(and its key), the ledger and cache folders and who can reach the proxy. Exits 1 when a check fails.",
               "varnhold doctor"};
  std::string path = "varnhold.yaml";
  bool json = false;
  // A value on the command line wins over the CONFIG environment variable, which wins over the
  // default varnhold.yaml.
  app.add_option("-c,--config", path, "Configuration file, found as the service finds it")
      ->envname("CONFIG")
      ->capture_default_str();
  app.add_flag("--json", json, "Print the checks as one JSON object");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends with 0 and a bad command line with 2, which keeps usage errors apart from the 1
    // that a failed check gives.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The checks run once; the printed report and the exit status both come from this result, so
  // --json changes the output but not the status.
  const auto checks = setup::run_doctor({path});
  std::cout << (json ? setup::format_json(checks) : setup::format_text(checks));
  return setup::exit_status(checks);
}

}  // namespace varnhold::cli
