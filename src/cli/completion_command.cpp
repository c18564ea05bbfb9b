// `varnhold completion bash|zsh|fish`: prints the completion script of every command.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "setup/completion.hpp"

namespace varnhold::cli {

int run_completion_command(int argc, char** argv) {
  CLI::App app{"Print a shell completion script. bash: source <(varnhold completion bash); "
               "zsh: source <(varnhold completion zsh); fish: varnhold completion fish | source",
               "varnhold completion"};
  std::string shell;
  // The accepted names must stay in step with setup::parse_shell, whose result is dereferenced
  // below without a test.
  app.add_option("shell", shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, where exit() prints the help and returns 0. Its other codes,
    // such as 106 for a missing shell name, become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::vector<setup::CommandSpec> specs;
  // Walks the same table that dispatch uses, so a command added there reaches the completion
  // script without a change here.
  for (const Command& command : commands())
    specs.push_back({std::string(command.name), std::string(command.summary),
                     setup::known_command_options(command.name)});
  const auto global = setup::serve_options();
  std::cout << setup::completion_script(*setup::parse_shell(shell), specs, global);
  return 0;
}

}  // namespace varnhold::cli
