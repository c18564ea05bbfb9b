#pragma once
// The commands `varnhold NAME ...` runs besides serving: each is one function that takes the
// arguments after its name (argv[0] is the command's name) and returns the process's exit status.

#include <span>
#include <string_view>

namespace varnhold::cli {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `varnhold --help` and shell completion
  int (*run)(int argc, char** argv);
};

// Every command, in the order `--help` lists them.
std::span<const Command> commands();

// The command named `name`, if there is one.
const Command* find_command(std::string_view name);

}  // namespace varnhold::cli
