// `varnhold explain [--config FILE] [--door chat|responses|messages] [--json] [REQUEST.json]`: the route
// decision the configuration would take for one request body (a file, or standard input), sent nowhere.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "proxy/explain.hpp"

namespace varnhold::cli {

// Returns 0 when a decision was printed, 1 when the request was refused, and 2 when the arguments,
// the configuration or the request file could not be used. Errors of the last kind go to standard
// error, while decisions and refusals go to standard output.
int run_explain_command(int argc, char** argv) {
  CLI::App app{"Show the route decision for one request body, without sending anything", "varnhold explain"};
  std::string config_path = "varnhold.yaml";
  std::string door_name = "chat";
  std::string request_path;
  bool json = false;
  app.add_option("-c,--config", config_path, "Configuration file path")->capture_default_str();
  app.add_option("--door", door_name, "The door the body comes in at: chat, responses or messages")
      ->capture_default_str();
  app.add_flag("--json", json, "Print one JSON object instead of text");
  app.add_option("request", request_path, "The request body (JSON); standard input when left out");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The door is checked by hand because the option itself accepts any text. Doing it before the
  // load reports a misspelt door without reading a configuration.
  const auto door = proxy::parse_explain_door(door_name);
  if (!door) {
    std::fputs(fmt::format("Error: --door: unknown door \"{}\" (chat, responses or messages)\n", door_name).c_str(),
               stderr);
    return 2;
  }
  auto config = config::Config::load(config_path);
  if (!config) {
    std::fputs(fmt::format("Error: {}\n", config.error().diagnostic()).c_str(), stderr);
    return 2;
  }
  std::string body;
  if (request_path.empty() || request_path == "-") {
    // Reads until end of input, so on a terminal the command waits for the user to close the
    // stream. Stream buffer iterators skip no whitespace, which keeps the body byte for byte.
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(request_path, std::ios::binary);
    if (!file) {
      std::fputs(fmt::format("Error: cannot read {}\n", request_path).c_str(), stderr);
      return 2;
    }
    body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  auto explanation = proxy::explain(*config, *door, body);
  if (!explanation) {
    if (json) {
      // Doubled braces are literal ones for fmt, so the result has the form {"refused":X}. X is
      // inserted unquoted and must already be valid JSON.
      std::cout << fmt::format(R"({{"refused":{}}})", proxy::explanation_refusal_json(explanation.error())) << '\n';
    } else {
      std::cout << "refused: " << explanation.error() << '\n';
    }
    return 1;
  }
  // Only the JSON form gets a line end added here; the text form is printed as it comes.
  std::cout << (json ? proxy::explanation_json(*explanation) + "\n" : proxy::explanation_text(*explanation));
  return 0;
}

}  // namespace varnhold::cli
