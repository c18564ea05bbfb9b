/*
 * Turns what answers on loopback into a starting configuration file. Each port is probed in its
 * own task, and the results feed two choices: the first model listed becomes the configured one,
 * and the answering ports are handed to the search for a port to listen on. The choices are filled
 * into the built-in template before the disk is touched, so a failure up to that point leaves the
 * path as it was. Progress goes to `out` as the steps run, and the client instructions appear only
 * after the file is written.
 */
#include "setup/init.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "setup/config_text.hpp"
#include "setup/default_config.hpp"
#include "setup/discovery.hpp"
#include "setup/net.hpp"

namespace varnhold::setup {

namespace fs = std::filesystem;

// A task makes up to two requests in turn, so a slow port can take about twice `timeout`. The
// futures are read in the order they were started, which keeps the order of `ports` whichever
// probe finishes first.
std::vector<FoundServer> find_local_servers(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds timeout) {
  std::vector<std::future<std::optional<FoundServer>>> probes;
  for (const std::uint16_t port : ports) {
    // Without std::launch::async the library may defer the task until get(), and the probes would
    // run one after another.
    probes.push_back(std::async(std::launch::async, [port, timeout]() -> std::optional<FoundServer> {
      const auto answer = http_get({fmt::format("http://127.0.0.1:{}/v1/models", port), {}, timeout, true});
      // Only a failed transfer drops the port; any HTTP status, a 404 included, counts as an
      // answer.
      if (!answer) return std::nullopt;
      FoundServer found{port, {}, false};
      // Varnhold lists models too: a running one must not become its own local model.
      const auto health = http_get({fmt::format("http://127.0.0.1:{}/health", port), {}, timeout, true});
      // The match is on exact bytes: a /health body with a space after the colon would not be
      // recognised.
      found.varnhold = health && health->status == 200 && health->body.find(R"("service":"varnhold")") != std::string::npos;
      // A server that answers but lists nothing readable still holds the port.
      if (answer->status == 200)
        if (auto models = parse_model_list(answer->body)) found.models = std::move(*models);
      return found;
    }));
  }
  std::vector<FoundServer> found;
  for (auto& probe : probes)
    if (auto server = probe.get()) found.push_back(std::move(*server));
  return found;
}

namespace {

// Writes `text` to `path`: a new file only (O_EXCL) unless `replace`, then through a temporary
// file renamed over the old one, so that a failure never leaves half a file.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& text, bool replace,
                                            bool secret) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  // The temporary file sits beside the target because rename works only within one file system;
  // the process id keeps concurrent runs apart.
  const fs::path target = replace ? fs::path(path.string() + ".tmp-" + std::to_string(::getpid())) : path;
  // The mode is given at creation, so a file with keys is at no moment readable by other users.
  // O_EXCL also refuses a symlink at this name, even a dangling one.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    // With `replace`, EEXIST would concern the temporary name, so advising --force would be
    // misleading.
    if (errno == EEXIST && !replace)
      return std::unexpected(fmt::format("{} already exists; pass --force to replace it", path.string()));
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  std::size_t written = 0;
  // write may take only part of the text; the loop resumes after the bytes already accepted and
  // retries when a signal interrupts it.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so a crash cannot put a file with missing contents in
  // place of the old one.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  // close may overwrite errno, so the reason for a failed write or fsync is kept first.
  const int saved = errno;
  ::close(fd);
  if (!ok || (replace && ::rename(target.c_str(), path.c_str()) != 0)) {
    // When `ok` holds, the rename failed and errno is still its own; the text is taken before the
    // removal can change it.
    const std::string reason = std::strerror(ok ? errno : saved);
    // Without `replace` the target is `path` itself, but O_EXCL has shown that this call created
    // it, so no earlier file is lost.
    fs::remove(target, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), reason));
  }
  return {};
}

}  // namespace

int run_init(const InitOptions& options, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing. This check
  // spares the user the probing; O_EXCL in write_file still catches a file that appears in the
  // meantime.
  if (!options.force && fs::exists(fs::symlink_status(options.path, ec))) {
    err << fmt::format("Error: {} already exists; pass --force to replace it\n", options.path.string());
    return 1;
  }
  const std::string_view template_text = default_config_text();

  out << "Looking for a local model server on 127.0.0.1, ports";
  for (const std::uint16_t port : options.ports) out << ' ' << port;
  out << " ...\n";
  const std::vector<FoundServer> servers = find_local_servers(options.ports, options.probe_timeout);

  ConfigChoices choices;
  std::vector<std::uint16_t> server_ports;
  for (const FoundServer& server : servers) {
    // Recorded before the skip below, so the port of a running Varnhold also counts as occupied
    // when the listening port is chosen.
    server_ports.push_back(server.port);
    if (server.varnhold) {
      out << fmt::format("  port {}: Varnhold itself, skipped\n", server.port);
      continue;
    }
    std::string listed;
    for (const std::string& model : server.models) listed += (listed.empty() ? "" : ", ") + model;
    out << fmt::format("  found {} on port {}: {}\n", usual_server_on(server.port), server.port,
                       listed.empty() ? "no models listed" : listed);
    for (const std::string& model : server.models) {
      // Model and endpoint are set together, so they name the same server. If port 5001 lists a
      // and b and port 5002 lists c, a is chosen with the endpoint on 5001, and b and c go to
      // `other_models` with their own URLs.
      if (!choices.model) {
        choices.model = model;
        choices.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port);
      } else {
        choices.other_models.push_back(fmt::format("{} (http://127.0.0.1:{}/v1/chat/completions)", model, server.port));
      }
    }
  }
  if (servers.empty()) out << "  none found: llm.endpoint and llm.model keep their defaults; start one and edit them.\n";
  else if (!choices.model) out << "  no server listed a model: llm.endpoint and llm.model keep their defaults.\n";

  const std::string default_bind = section_value(template_text, "server", "bind").value_or("127.0.0.1:8080");
  // The last colon separates the port, so a bracketed IPv6 host stays whole: "[::1]:8080" gives
  // "[::1]".
  const auto colon = default_bind.rfind(':');
  const std::string host = default_bind.substr(0, colon);
  const std::uint16_t preferred = options.preferred_port.value_or(bind_port(default_bind).value_or(8080));
  // The test binds and lets go again, so the port found is free at this moment but not reserved
  // for the service.
  const auto port = choose_bind_port(preferred, server_ports, [&](std::uint16_t candidate) {
    return try_bind(fmt::format("{}:{}", host, candidate)).has_value();
  });
  if (!port) {
    err << fmt::format("Error: no free port from {} up on {}\n", preferred, host);
    return 1;
  }
  choices.bind = fmt::format("{}:{}", host, *port);
  if (*port != preferred)
    out << fmt::format("Port {} is taken; Varnhold will listen on {}.\n", preferred, choices.bind);

  for (const auto& [name, key] : {std::pair{"OPENAI_API_KEY", &options.openai_key},
                                  std::pair{"ANTHROPIC_API_KEY", &options.anthropic_key}}) {
    if (!*key) out << fmt::format("{} is not set.\n", name);
    else if (options.write_keys) out << fmt::format("{} is set and written into the file (--write-keys).\n", name);
    else out << fmt::format("{} is set (not written into the file; --write-keys would).\n", name);
  }
  // Keys enter `choices` only here; without write_keys they stay out of the text and the file gets
  // the ordinary mode.
  if (options.write_keys) {
    choices.openai_key = options.openai_key;
    choices.anthropic_key = options.anthropic_key;
  }
  const bool secret = choices.openai_key || choices.anthropic_key;

  auto text = fill_config(template_text, choices);
  if (!text) {
    err << "Error: " << text.error() << '\n';
    return 1;
  }
  if (auto written = write_file(options.path, *text, options.force, secret); !written) {
    err << "Error: " << written.error() << '\n';
    return 1;
  }
  const std::string base = "http://" + choices.bind;
  out << fmt::format("Wrote {}\n\n", options.path.string());
  out << "Point clients at Varnhold with:\n";
  out << fmt::format("  export OPENAI_BASE_URL={}/v1\n", base);
  out << fmt::format("  export ANTHROPIC_BASE_URL={}\n\n", base);
  out << fmt::format("Check the setup with: varnhold doctor --config {}\n", options.path.string());
  out << fmt::format("Start Varnhold with:  varnhold --config {}\n", options.path.string());
  return 0;
}

}  // namespace varnhold::setup
