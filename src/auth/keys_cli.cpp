/*
 * Parses one subcommand with CLI11, checks the values given to add, then finds the keys file
 * through the configuration and does the work on a KeyStore opened there. Nothing is read from
 * disk before those checks pass, so a bad option yields status 2 even when the configuration is
 * broken as well. Later steps return their failures as values, which are printed to `err` and end
 * the run with status 1. One `now` serves the whole run, so the expiry check and the listing agree
 * on the UTC day.
 */
#include "auth/keys_cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "auth/key_store.hpp"
#include "config/config.hpp"
#include "config/config_error.hpp"

namespace varnhold::auth {

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// CLI11 writes into these fields through references, so the object must outlive the parse. An
// option left out keeps its optional empty, which later means no such limit was asked for.
struct Args {
  std::string config = "varnhold.yaml";
  bool config_given = false;
  std::string name;
  std::optional<std::string> models;
  std::optional<std::uint64_t> daily_tokens;
  std::optional<std::uint64_t> rpm;
  std::optional<std::string> expires;
};

std::string count_or_dash(std::optional<std::uint64_t> v) {
  return v ? std::to_string(*v) : std::string("-");
}

// An empty list means the local route alone, so it is shown by that name and not as a blank cell;
// {"a", "b"} gives "a,b".
std::string models_text(const std::vector<std::string>& models) {
  if (models.empty()) return std::string(kLocalModel);
  std::string out;
  for (const auto& m : models) out += (out.empty() ? "" : ",") + m;
  return out;
}

// The keys list as aligned columns.
void print_table(std::ostream& out, const std::vector<KeyListing>& keys, std::chrono::sys_days today) {
  using Row = std::array<std::string, 9>;
  // The headings are row 0, so they take part in the width calculation like any key's row.
  std::vector<Row> rows{{"NAME", "STATE", "MODELS", "RPM", "TOKENS/DAY", "TODAY (REQ/TOK)", "TOTAL (REQ/TOK)",
                         "LAST USED", "EXPIRES"}};
  for (const KeyListing& k : keys) {
    // The expiry day is itself refused: a key expiring on the 10th is active on the 9th and
    // expired on the 10th. A revoked key shows as revoked even when it has also expired.
    const bool expired = k.limits.expires && today >= *k.limits.expires;
    rows.push_back({k.name, k.revoked ? "revoked" : expired ? "expired" : "active", models_text(k.limits.models),
                    count_or_dash(k.limits.rpm), count_or_dash(k.limits.daily_tokens),
                    fmt::format("{}/{}", k.requests_today, k.tokens_today),
                    fmt::format("{}/{}", k.requests_total, k.tokens_total),
                    k.last_used ? format_day(*k.last_used) : "-",
                    k.limits.expires ? format_day(*k.limits.expires) : "-"});
  }
  std::array<std::size_t, 9> width{};
  for (const Row& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  for (const Row& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Pads to the column's width plus a gap of two: a 4-byte cell in a column of width 6 gets 4
      // spaces. The last column gets none, so lines carry no trailing blanks.
      if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

// The keys file the configuration names. A --config file must exist (keys must not land in
// another file than the one meant); without --config the service's own search applies, and
// without any configuration file the default location.
std::expected<std::string, std::string> find_keys_file(const Args& args) {
  auto config = args.config_given ? config::Config::load_from_file(args.config) : config::Config::load(args.config);
  if (config) return keys_path(config->auth);
  // Only a missing file falls back to the default path. One that was found but failed to load is
  // an error, or keys could land in a file the service does not use.
  if (!args.config_given && config.error().kind() == config::ConfigError::Kind::NotFound)
    return keys_path(config::AuthConfig{});
  return std::unexpected(fmt::format("{}: {}", args.config, config.error().message()));
}

}  // namespace

int run_keys(int argc, char** argv, std::ostream& out, std::ostream& err, std::chrono::system_clock::time_point now) {
  Args args;
  CLI::App app{"Add, list or revoke the access keys clients send under auth.mode: keys", "varnhold keys"};
  app.require_subcommand(1, 1);
  // Lets --config also stand after the subcommand's name. Subcommands copy this setting when they
  // are created, so it must come before add_subcommand().
  app.fallthrough();
  app.add_option("-c,--config", args.config, "Configuration file whose auth.keys_path names the keys file")
      ->each([&](const std::string&) { args.config_given = true; });

  auto* add = app.add_subcommand("add", "Make a new key and print it (shown only this once)");
  add->add_option("NAME", args.name, "The key's name")->required();
  add->add_option("--models", args.models,
                  "Request model names the key may use, comma-separated; 'local' allows the local route, '*' "
                  "every model (default: local only)");
  // Zero is rejected here: no limit is expressed by leaving the option out.
  add->add_option("--daily-tokens", args.daily_tokens, "Input and output tokens per UTC day")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{INT64_MAX}));
  add->add_option("--rpm", args.rpm, "Requests per minute")->check(CLI::Range(std::uint64_t{1}, std::uint64_t{INT64_MAX}));
  add->add_option("--expires", args.expires, "YYYY-MM-DD: the first UTC day the key is refused");

  app.add_subcommand("list", "Show the keys' names, limits, use and expiry (never the keys)");
  auto* revoke = app.add_subcommand("revoke", "Refuse a key from now on");
  revoke->add_option("NAME", args.name, "The key's name")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help is thrown as an exception that derives from ParseError, so it must be caught first;
    // exit() prints the text to `out` and returns 0.
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\nRun 'varnhold keys --help' for the usage.\n";
    return kUsage;
  }

  const auto today = std::chrono::floor<std::chrono::days>(now);
  KeyLimits limits;
  if (add->parsed()) {
    if (auto ok = check_name(args.name); !ok) {
      err << "Error: " << ok.error() << '\n';
      return kUsage;
    }
    if (args.models) {
      auto models = parse_models(*args.models);
      if (!models) {
        err << "Error: " << models.error() << '\n';
        return kUsage;
      }
      limits.models = std::move(*models);
    }
    if (args.expires) {
      limits.expires = parse_day(*args.expires);
      if (!limits.expires) {
        err << "Error: --expires " << *args.expires << " is not a day written YYYY-MM-DD\n";
        return kUsage;
      }
      // As the expiry day is already refused, a key expiring today would never work; tomorrow is
      // the earliest day accepted.
      if (*limits.expires <= today) {
        err << "Error: --expires " << *args.expires << " is not later than today (" << format_day(today)
            << ", UTC)\n";
        return kUsage;
      }
    }
    limits.daily_tokens = args.daily_tokens;
    limits.rpm = args.rpm;
  }

  auto path = find_keys_file(args);
  if (!path) {
    err << "Error: " << path.error() << '\n';
    return kFailed;
  }
  auto store = KeyStore::open(*path);
  if (!store) {
    err << "Error: " << store.error() << '\n';
    return kFailed;
  }

  if (add->parsed()) {
    auto key = store->add(args.name, limits, now);
    if (!key) {
      err << "Error: " << key.error() << '\n';
      return kFailed;
    }
    // Printed only after the store has accepted the key, so a failed add leaves `out` empty.
    out << *key << '\n';
    err << "Added key " << args.name << " to " << *path
        << ". The key above is shown only this once: the file keeps its digest.\n";
    return 0;
  }
  if (revoke->parsed()) {
    if (auto done = store->revoke(args.name, now); !done) {
      err << "Error: " << done.error() << '\n';
      return kFailed;
    }
    err << "Revoked key " << args.name << "; a running service refuses it within a second.\n";
    return 0;
  }
  // Exactly one subcommand is required, so what is neither add nor revoke is list.
  auto keys = store->list(today);
  if (!keys) {
    err << "Error: " << keys.error() << '\n';
    return kFailed;
  }
  // Having no keys is a success: the hint goes to `err` and `out` stays empty, without even the
  // headings.
  if (keys->empty()) {
    err << "No access keys in " << *path << ". Add one with: varnhold keys add NAME\n";
    return 0;
  }
  print_table(out, *keys, today);
  return 0;
}

}  // namespace varnhold::auth
