// Process entry: reads the command line, loads the configuration, installs
// logging, writes the start-up lines and hands over to the server.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "log/log.hpp"
#include "app/allocator.hpp"
#include "app/server.hpp"
#include "base/version.hpp"
#include "auth/exposure.hpp"
#include "cli/commands.hpp"
#include "setup/versions.hpp"

namespace {

// The server, once it exists: the way out on a signal writes its ledger's last rows.
std::atomic<const varnhold::app::Server*> g_server{nullptr};

// The command-line record.
struct Args {
  std::string config = "varnhold.yaml";
  std::optional<std::string> log_level;
};

// The parsed arguments, or the exit status when parsing ends the process
// (0 after --help/--version, 2 for a usage error).
std::variant<Args, int> parse_args(int argc, char** argv) {
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
               "varnhold"};
  Args args;
  std::string log_level;
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->envname("CONFIG")
      ->capture_default_str();
  CLI::Option* level_option =
      app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
          ->envname("LOG_LEVEL");
  // Made only when asked for: naming libcurl's version loads it, which the service does not do until
  // a request needs it.
  app.set_version_flag("-V,--version", [] {
    return fmt::format("varnhold {}\nallocator: {}\n{}", varnhold::base::kVersion, varnhold::app::allocator_name(),
                       varnhold::setup::library_versions());
  });
  std::string listing = "Commands (varnhold COMMAND --help for their options):";
  for (const auto& command : varnhold::cli::commands())
    listing += fmt::format("\n  {:<12} {}", command.name, command.summary);
  app.footer(listing);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (level_option->count() > 0) args.log_level = std::move(log_level);
  return args;
}

// NO_COLOR set to a non-empty value turns colour off; set but empty counts as not set.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

// Lets the server hold as many connections as the hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Ctrl-C and SIGTERM still end the process as the signal does, but only after the usage
// ledger's queued rows and the log lines still queued for the console and the file are
// written. Blocked in every thread (threads inherit the mask) and taken by one waiting thread.
void end_on_signal_after_flushing() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) return;
    // Bounded: a console nobody reads (a paused terminal, a stalled pipe) must not keep
    // the process from ending.
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    std::thread([flushed] {
      if (const auto* server = g_server.load()) server->flush_ledger();
      varnhold::log::flush();
      flushed->set_value();
    }).detach();
    done.wait_for(std::chrono::seconds(1));
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal_number);
  }).detach();
}

int fail(const std::string& diagnostic) {
  varnhold::log::flush();
  std::fputs(fmt::format("Error: {}\n", diagnostic).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes the pipe behind standard output must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  end_on_signal_after_flushing();

  // `varnhold NAME ...` runs a command instead of the service.
  if (argc > 1) {
    if (const auto* command = varnhold::cli::find_command(argv[1])) return command->run(argc - 1, argv + 1);
  }

  auto parsed = parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Args args = std::get<Args>(std::move(parsed));

  auto config = varnhold::config::Config::load(args.config);
  if (!config) return fail(config.error().diagnostic());

  namespace log = varnhold::log;
  const std::string& filter = args.log_level ? *args.log_level : config->logging.level;
  const log::Options options{log::parse_level(filter).value_or(log::Level::Info), colour_wanted(),
                             config->logging.file,
                             log::parse_format(config->logging.format).value_or(log::Format::Pretty),
                             config->logging.include_request_id};
  if (!log::install(options)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  log::info(log::kMain, "Starting VARNHOLD v{}", varnhold::base::kVersion);
  log::info(log::kMain, "Configuration loaded from: {}", varnhold::config::quoted(args.config));
  log::debug(log::kMain, "Memory allocator: {}", varnhold::app::allocator_name());

  // Reachable from other machines with upstream keys configured: only with access keys, or when
  // said on purpose.
  auto exposure = varnhold::auth::check_exposure(*config);
  if (!exposure) return fail(exposure.error());
  if (*exposure) log::warn(log::kMain, "{}", **exposure);
  if (config->auth.mode == "keys") {
    for (const auto& upstream : config->upstreams)
      if (!upstream.api_key || upstream.api_key->empty())
        log::warn(log::kMain, "auth.mode is keys and upstreams[{}] has no api_key: its requests go without credentials",
                  upstream.name);
  }

  raise_open_file_limit();

  auto server = varnhold::app::Server::create(std::move(*config));
  if (!server) return fail(server.error().diagnostic());
  g_server.store(&*server);
  const auto error = server->run();
  g_server.store(nullptr);
  return fail(error.diagnostic());
}
