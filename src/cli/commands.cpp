/*
 * Keeps the one table that ties each command's name and summary to its entry point, and looks
 * names up in it. The entry points are only declared here, so a new command needs both a
 * declaration and a row, and the row's place sets its position in listings.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <vector>

namespace varnhold::cli {

int run_init_command(int argc, char** argv);
int run_cache_command(int argc, char** argv);
int run_doctor_command(int argc, char** argv);
int run_completion_command(int argc, char** argv);
int run_keys_command(int argc, char** argv);
int run_explain_command(int argc, char** argv);

// One line per command; each command lives in a file of its own and declares its entry point here.
std::span<const Command> commands() {
  // Built on the first call and kept until the program exits, so the returned span and the
  // pointers from find_command stay valid.
  static const std::vector<Command> list = {
      {"cache", "Show or empty the response cache", &run_cache_command},
      {"init", "Write a starting configuration", &run_init_command},
      {"doctor", "Check a setup", &run_doctor_command},
      {"completion", "Print a shell completion script", &run_completion_command},
      {"keys", "Add, list or revoke access keys", &run_keys_command},
      {"explain", "Show the route decision for one request body", &run_explain_command},
  };
  return list;
}

const Command* find_command(std::string_view name) {
  const auto all = commands();
  const auto found = std::find_if(all.begin(), all.end(), [&](const Command& command) { return command.name == name; });
  // The match is exact and case-sensitive: "key" does not find "keys" and yields null.
  return found == all.end() ? nullptr : &*found;
}

}  // namespace varnhold::cli
