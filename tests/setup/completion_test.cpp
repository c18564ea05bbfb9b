// Completion scripts: valid for their shell, and completing what the commands accept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "setup/completion.hpp"

namespace varnhold::setup {
namespace {

std::vector<CommandSpec> sample_commands() {
  std::vector<CommandSpec> specs;
  for (const char* name : {"init", "doctor", "completion", "keys"})
    specs.push_back({name, std::string("Summary of ") + name + " (it's here)", known_command_options(name)});
  return specs;
}

// Runs `command` through /bin/sh, returning its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  return {out, ::pclose(pipe)};
}

std::filesystem::path write_script(Shell kind) {
  const auto commands = sample_commands();
  const auto global = serve_options();
  const auto path = std::filesystem::temp_directory_path() /
                    ("varnhold-completion-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(kind)));
  std::ofstream(path) << completion_script(kind, commands, global);
  return path;
}

TEST(Completion, BashCompletesCommandsOptionsAndValues) {
  const auto script = write_script(Shell::Bash);
  const auto complete = [&](const std::string& words, int cword) {
    return shell("bash -c 'source " + script.string() + " && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                 std::to_string(cword) + " && _varnhold && echo \"${COMPREPLY[*]}\"'");
  };
  const struct {
    const char* words;
    int cword;
    const char* expected;
  } cases[] = {
      {"varnhold do", 1, "doctor\n"},
      {"varnhold --l", 1, "--log-level\n"},
      {"varnhold doctor --", 2, "--config --json --help\n"},
      {"varnhold init --w", 2, "--write-keys\n"},
      {"varnhold keys --", 2, "--help\n"},
      {"varnhold completion ''", 2, "bash zsh fish --help\n"},
      {"varnhold --log-level w", 2, "warn\n"},
  };
  for (const auto& c : cases) {
    const auto [out, status] = complete(c.words, c.cword);
    EXPECT_EQ(status, 0) << c.words;
    EXPECT_EQ(out, c.expected) << c.words;
  }
  std::filesystem::remove(script);
}

TEST(Completion, EveryScriptParsesInItsShellAndNamesEveryCommandAndOption) {
  const struct {
    Shell kind;
    const char* check;  // syntax check of the shell, when installed
  } cases[] = {{Shell::Bash, "bash -n"}, {Shell::Zsh, "zsh -n"}, {Shell::Fish, "fish --no-execute"}};
  for (const auto& c : cases) {
    const auto script = write_script(c.kind);
    std::ifstream in(script);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& command : sample_commands()) {
      EXPECT_NE(text.find(command.name), std::string::npos) << command.name;
      for (const auto& option : command.options)
        EXPECT_NE(text.find(option.name.substr(2)), std::string::npos) << command.name << " " << option.name;
    }
    const std::string program = std::string(c.check).substr(0, std::string(c.check).find(' '));
    if (shell("command -v " + program + " >/dev/null").second == 0) {
      EXPECT_EQ(shell(std::string(c.check) + " " + script.string() + " 2>&1"), (std::pair<std::string, int>{"", 0}))
          << text;
    }
    std::filesystem::remove(script);
  }
  EXPECT_EQ(parse_shell("powershell"), std::nullopt);
}

}  // namespace
}  // namespace varnhold::setup
