/*
 * Builds the text of a completion script for one of three shells from lists of commands and
 * options. completion_script picks a generator by shell, and each generator walks the commands,
 * turns their options into that shell's own syntax and pastes the pieces into a script. The option
 * tables at the top supply data in the form the generators take. Nothing is printed or written
 * here; the script goes back to the caller as a string.
 */
#include "setup/completion.hpp"

#include <fmt/format.h>

namespace varnhold::setup {

std::optional<Shell> parse_shell(std::string_view name) {
  if (name == "bash") return Shell::Bash;
  if (name == "zsh") return Shell::Zsh;
  if (name == "fish") return Shell::Fish;
  return std::nullopt;
}

// Entries are filled by position: name, help, takes_value, values, file. A field inserted in the
// middle of OptionSpec shifts the meaning of every entry here.
std::vector<OptionSpec> serve_options() {
  return {{"--config", "Configuration file path", true, {}, true},
          {"--log-level", "Log level", true, {"trace", "debug", "info", "warn", "error"}, false},
          {"--help", "Print help", false, {}, false},
          {"--version", "Print the version and the build's libraries", false, {}, false}};
}

// An unrecognised command gets the same list as `completion`. The shell names that `completion`
// takes are not options, so the generators add them by comparing the command's name.
std::vector<OptionSpec> known_command_options(std::string_view command) {
  const OptionSpec config{"--config", "Configuration file path", true, {}, true};
  const OptionSpec help{"--help", "Print help", false, {}, false};
  if (command == "init")
    return {config,
            {"--force", "Replace an existing file", false, {}, false},
            {"--write-keys", "Write OPENAI_API_KEY and ANTHROPIC_API_KEY into the file", false, {}, false},
            help};
  if (command == "doctor") return {config, {"--json", "Print the checks as JSON", false, {}, false}, help};
  if (command == "completion") return {help};
  return {help};
}

namespace {

// Text between single quotes for sh-like shells and fish.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  // Single quotes cannot contain a single quote, so it closes the string, adds an escaped quote
  // and opens the string again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The blank goes in front of each name but the first, so there is none at either end and an empty
// list gives an empty string.
std::string join_names(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const auto& option : options) out += (out.empty() ? "" : " ") + option.name;
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Collects two sets of `case` arms before filling the template: one keyed by the previous word, to
// complete an option's value, and one keyed by the command, to list its options.
std::string bash(std::span<const CommandSpec> commands, std::span<const OptionSpec> global) {
  std::string names;
  for (const auto& command : commands) names += (names.empty() ? "" : " ") + command.name;
  std::string value_cases;
  std::string option_cases;
  // A path option completes file names and one with fixed choices completes those. Flags and
  // free-form values add no arm, so the script goes on to offer option names after them. Arms are
  // keyed by option name alone, so one name has to mean the same values in every command.
  const auto value_case = [&](const OptionSpec& option) {
    if (option.file) value_cases += fmt::format("    {}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n", option.name);
    else if (!option.values.empty())
      value_cases += fmt::format("    {}) COMPREPLY=($(compgen -W {} -- \"$cur\")); return ;;\n", option.name,
                                 single_quoted(join(option.values)));
  };
  for (const auto& option : global) value_case(option);
  for (const auto& command : commands) {
    option_cases += fmt::format("    {}) opts={} ;;\n", command.name, single_quoted(join_names(command.options)));
    for (const auto& option : command.options)
      if (option.name != "--config") value_case(option);  // --config already listed
  }
  // Doubled braces are fmt's escape for a literal brace; each plain pair takes the next argument.
  // Shell `case` runs the first arm that matches, so the fixed `completion` arm wins over the
  // generated one for that name, and the `*` arm has to stay last.
  return fmt::format(R"(# bash completion for varnhold; load with: source <(varnhold completion bash)
_varnhold() {{
  local cur prev cmd opts
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  case "$prev" in
{}  esac
  cmd="${{COMP_WORDS[1]}}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W {} -- "$cur"))
    return
  fi
  case "$cmd" in
    completion) opts='bash zsh fish --help' ;;
{}    *) opts={} ;;
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -F _varnhold varnhold
)",
                     value_cases, single_quoted(names + " " + join_names({global.begin(), global.end()})),
                     option_cases, single_quoted(join_names({global.begin(), global.end()})));
}

// Gives one quoted `_arguments` spec, for instance '--log-level[Log level]:value:(trace debug info
// warn error)'. Brackets and colons are part of that syntax and a quote would end the shell word,
// so in the help text they become blanks.
std::string zsh_option(const OptionSpec& option) {
  std::string help = option.help;
  for (char& c : help)
    if (c == '[' || c == ']' || c == '\'' || c == ':') c = ' ';
  std::string action;
  // The order matters: a path option also takes a value, so testing takes_value first would lose
  // the file completion. A flag keeps an empty action and so expects no value.
  if (option.file) action = ":file:_files";
  else if (!option.values.empty()) action = ":value:(" + join(option.values) + ")";
  else if (option.takes_value) action = ":value:";
  return fmt::format("'{}[{}]{}'", option.name, help, action);
}

std::string zsh(std::span<const CommandSpec> commands, std::span<const OptionSpec> global) {
  std::string described;
  std::string cases;
  for (const auto& command : commands) {
    std::string summary = command.summary;
    // `_describe` splits each entry at the colon between name and description, so a colon in the
    // summary is blanked, as is a quote that would end the word.
    for (char& c : summary)
      if (c == '\'' || c == ':') c = ' ';
    described += fmt::format("    '{}:{}'\n", command.name, summary);
    std::string specs;
    // Each spec starts with a backslash and a line feed, which continues the `_arguments` line; a
    // command without options leaves a bare `_arguments`.
    for (const auto& option : command.options) specs += " \\\n        " + zsh_option(option);
    if (command.name == "completion") specs += " \\\n        '1:shell:(bash zsh fish)'";
    cases += fmt::format("      {})\n        _arguments{} ;;\n", command.name, specs);
  }
  std::string global_specs;
  for (const auto& option : global) global_specs += " \\\n    " + zsh_option(option);
  // CURRENT counts the program name as 1, so 2 is the first argument, where the bash script tests
  // COMP_CWORD for 1. The global options are used twice: at that first position and for a command
  // without an arm of its own.
  return fmt::format(R"(#compdef varnhold
# zsh completion for varnhold; load with: source <(varnhold completion zsh)
_varnhold() {{
  local -a commands
  commands=(
{}  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'varnhold command' commands
    _arguments{}
    return
  fi
  case "${{words[2]}}" in
{}    *)
      _arguments{} ;;
  esac
}}
compdef _varnhold varnhold
)",
                     described, global_specs, cases, global_specs);
}

// fish wants long options without their dashes, so the first two characters are cut: `--json`
// becomes `-l json`. Names must therefore begin with two dashes. `-r -F` requires a value and
// offers files, while `-x` requires a value and offers no files.
std::string fish_option(std::string_view condition, const OptionSpec& option) {
  std::string line = fmt::format("complete -c varnhold -n {} -l {} -d {}", single_quoted(condition),
                                 option.name.substr(2), single_quoted(option.help));
  if (option.file) line += " -r -F";
  else if (!option.values.empty()) line += " -x -a " + single_quoted(join(option.values));
  else if (option.takes_value) line += " -x";
  return line + "\n";
}

std::string fish(std::span<const CommandSpec> commands, std::span<const OptionSpec> global) {
  std::string names;
  for (const auto& command : commands) names += (names.empty() ? "" : " ") + command.name;
  // The bare `-f` line turns file completion off for the whole program; path options turn it back
  // on for themselves with `-F`.
  std::string out = "# fish completion for varnhold; load with: varnhold completion fish | source\n"
                    "complete -c varnhold -f\n";
  // Commands are offered until one of them appears on the line. The global options below share
  // that condition, so after a command its own options take over.
  for (const auto& command : commands)
    out += fmt::format("complete -c varnhold -n {} -a {} -d {}\n",
                       single_quoted("not __fish_seen_subcommand_from " + names), command.name,
                       single_quoted(command.summary));
  for (const auto& option : global) out += fish_option("not __fish_seen_subcommand_from " + names, option);
  for (const auto& command : commands) {
    const std::string condition = "__fish_seen_subcommand_from " + command.name;
    for (const auto& option : command.options) out += fish_option(condition, option);
    if (command.name == "completion")
      out += fmt::format("complete -c varnhold -n {} -a 'bash zsh fish'\n", single_quoted(condition));
  }
  return out;
}

}  // namespace

std::string completion_script(Shell shell, std::span<const CommandSpec> commands, std::span<const OptionSpec> global) {
  switch (shell) {
    case Shell::Bash: return bash(commands, global);
    case Shell::Zsh: return zsh(commands, global);
    case Shell::Fish: return fish(commands, global);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

}  // namespace varnhold::setup
