// `varnhold cache stats|clear`: what the response cache file holds, or emptying it.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "cache/store.hpp"
#include "cache/store_path.hpp"
#include "config/config.hpp"
#include "config/config_error.hpp"
#include "log/log.hpp"

namespace varnhold::cli {
namespace {

// Divides in floating point to keep the fraction: 1572864 bytes give "1.5 MiB".
std::string mebibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// Flushes the log first, so that pending warnings come out ahead of the error line. The result is
// the exit status.
int fail(const std::string& message) {
  log::flush();
  std::cerr << "Error: " << message << "\n";
  return 1;
}

}  // namespace

// Returns 0 when done, also when there is no cache file, 1 when the work fails and 2 for a bad
// command line.
int run_cache_command(int argc, char** argv) {
  CLI::App app{"Show what the response cache holds, or empty it.", "varnhold cache"};
  std::string path = "varnhold.yaml";
  app.add_option("-c,--config", path, "Configuration file, found as the service finds it")
      ->envname("CONFIG")
      ->capture_default_str();
  app.require_subcommand(1);
  app.fallthrough();  // --config after the subcommand too
  auto* stats = app.add_subcommand("stats", "Print the entry count, size and hit count");
  app.add_subcommand("clear", "Delete every entry");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives here as an exception, with exit code 0; CLI11's various
    // error codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  const auto config = config::Config::load(path);
  if (!config) return fail(config.error().message());
  log::Options logging;  // the store's warnings, if any
  logging.level = log::Level::Warn;
  logging.colour = false;
  log::install(logging);

  const std::string file = cache::cache_file(config->cache.cache_dir);
  if (file.empty()) return fail("no cache folder is set and no home folder is known");
  // Exactly one subcommand was required above, so when this is false the command is clear.
  const bool showing = stats->parsed();
  // Checked before the store is opened, because opening would create the file just to report on
  // it.
  if (!std::filesystem::exists(file)) {
    std::cout << fmt::format("Response cache: {} (mode {})\nNo cache file yet{}.\n", file,
                             config->cache.exact() ? "exact" : "off", showing ? "" : ": nothing to empty");
    return 0;
  }

  const auto& c = config->cache;
  // open() would give nullptr with the cache turned off; open_file() ignores the mode, so a file
  // left from earlier can still be shown or emptied. The shifts turn MiB into bytes: 4 becomes
  // 4194304.
  auto store = cache::Store::open_file(
      file, {.max_entry_bytes = c.max_entry_mb << 20, .max_bytes = c.max_mb << 20, .ttl = std::chrono::minutes(c.ttl_minutes)});
  if (!store) return fail(fmt::format("cannot open the cache file {}", file));
  try {
    if (showing) {
      const cache::Stats s = store->stats();
      std::cout << fmt::format(
          "Response cache: {} (mode {})\nEntries: {}\nSize: {} in entries, {} file (cap {} MiB)\nHits: {}\n", file,
          c.exact() ? "exact" : "off", s.entries, mebibytes(s.bytes), mebibytes(s.file_bytes), c.max_mb, s.hits);
      return 0;
    }
    // Counted first, since clear() reports only success. Expired entries still in the file are not
    // in this number.
    const auto before = store->stats().entries;
    if (!store->clear()) return fail(fmt::format("could not empty {}", file));
    std::cout << fmt::format("Emptied {}: {} entr{} deleted.\n", file, before, before == 1 ? "y" : "ies");
    return 0;
  } catch (const std::exception& e) {
    return fail(fmt::format("reading {} failed: {}", file, e.what()));
  }
}

}  // namespace varnhold::cli
