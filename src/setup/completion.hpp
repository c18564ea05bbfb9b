#pragma once
// Shell completion scripts for bash, zsh and fish, written from the commands and their options.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::setup {

enum class Shell { Bash, Zsh, Fish };
std::optional<Shell> parse_shell(std::string_view name);

struct OptionSpec {
  std::string name;        // "--config"
  std::string help;        // one line
  bool takes_value = false;
  std::vector<std::string> values;  // fixed choices, if any
  bool file = false;       // the value is a path
};

struct CommandSpec {
  std::string name;
  std::string summary;
  std::vector<OptionSpec> options;
};

// The options of the command line without a command (serving), and of each command this library
// knows; other commands complete `--help` only.
std::vector<OptionSpec> serve_options();
std::vector<OptionSpec> known_command_options(std::string_view command);

std::string completion_script(Shell shell, std::span<const CommandSpec> commands, std::span<const OptionSpec> global);

}  // namespace varnhold::setup
