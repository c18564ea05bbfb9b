/*
 * Turns the outcomes of set-up probes into verdicts with a status, a message and a hint; the hint
 * is empty exactly when the status is Ok. The judge functions take a connection result or an HTTP
 * answer as an argument, so the probing happens before they are called. For upstreams, the target
 * list feeds the request builder, and the answer to that request goes back with the same target to
 * be judged. The path check at the end differs: it touches the file system itself.
 */
#include "setup/checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/url.hpp"
#include "setup/discovery.hpp"

namespace varnhold::setup {

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Warn: return "warn";
    case Status::Fail: return "fail";
  }
  // Reached only by a value outside the three enumerators, which then reads as a failure.
  return "fail";
}

namespace {

std::string net_reason(const NetError& error) {
  switch (error.kind) {
    case NetError::Kind::Resolve: return "the host name does not resolve (" + error.message + ")";
    case NetError::Kind::Connect: return "no connection (" + error.message + ")";
    case NetError::Kind::Tls: return "the TLS handshake failed (" + error.message + ")";
    case NetError::Kind::Timeout: return "no answer within the time-out (" + error.message + ")";
    // This kind has no wording of its own, so the bare message is returned.
    case NetError::Kind::Other: break;
  }
  return error.message;
}

}  // namespace

Check judge_local_model(const std::string& url, const std::string& model,
                        const std::expected<HttpAnswer, NetError>& answer) {
  // Messages name the server by this redacted form, because a URL can carry credentials.
  const std::string shown = base::redact_url(url);
  if (!answer)
    return {"local model", Status::Fail, fmt::format("{}: {}", shown, net_reason(answer.error())),
            "start the local model server, or set llm.endpoint to where it listens"};
  // Anything but exactly 200 ends here, even a 204. It is a warning and not a failure because
  // something did answer, which leaves the model question open.
  if (answer->status != 200)
    return {"local model", Status::Warn,
            fmt::format("{} answered {}; whether it serves {} is unknown", shown, answer->status, model),
            "check that llm.endpoint names an OpenAI-compatible server"};
  // No list and an empty list are different outcomes: the first means the body could not be read
  // as a list and only warns, the second goes on and fails with "no models".
  const auto models = parse_model_list(answer->body);
  if (!models)
    return {"local model", Status::Warn, fmt::format("{} answered without a model list", shown),
            "check that llm.endpoint names an OpenAI-compatible server"};
  // The name must match exactly, so a configured "m" is not satisfied by a listed "m:latest".
  if (std::find(models->begin(), models->end(), model) != models->end())
    return {"local model", Status::Ok, fmt::format("{} serves {}", shown, model), ""};
  std::string listed;
  for (const std::string& name : *models) listed += (listed.empty() ? "" : ", ") + name;
  return {"local model", Status::Fail,
          fmt::format("{} does not serve {}; it has: {}", shown, model, listed.empty() ? "no models" : listed),
          models->empty() ? "load a model into the local server" : "set llm.model to one of the models it has"};
}

// A missing size is not held against the server: a failed request, a status other than 200 and a
// body without a size all leave it unset and give Ok. Equal sizes pass too. With max_context
// 32768, a reported 8192 warns and suggests 8192, while a reported 32768 is Ok.
Check judge_context(std::uint64_t max_context, const std::expected<HttpAnswer, NetError>& answer) {
  std::optional<std::uint64_t> size;
  if (answer && answer->status == 200) size = parse_context_size(answer->body);
  if (!size)
    return {"local context", Status::Ok,
            fmt::format("the server does not report its context size; llm.max_context is {}", max_context), ""};
  if (*size < max_context)
    return {"local context", Status::Warn,
            fmt::format("the server's context is {} tokens, llm.max_context is {}: long local requests will fail",
                        *size, max_context),
            fmt::format("set llm.max_context to {} (or start the server with a larger context)", *size)};
  return {"local context", Status::Ok,
          fmt::format("the server's context ({} tokens) holds llm.max_context ({})", *size, max_context), ""};
}

// The two server URLs always come first and carry neither key nor user agent; the configured
// upstreams follow in their own order, labelled by name, as in "upstreams[backup]".
std::vector<UpstreamTarget> upstream_targets(const config::Config& config) {
  std::vector<UpstreamTarget> targets = {
      {"server.upstream_url", config.server.upstream_url, false, std::nullopt, std::nullopt},
      {"server.anthropic_upstream_url", config.server.anthropic_upstream_url, true, std::nullopt, std::nullopt},
  };
  for (const config::UpstreamConfig& entry : config.upstreams)
    targets.push_back({fmt::format("upstreams[{}]", entry.name), entry.url, entry.anthropic(), entry.api_key,
                       entry.user_agent});
  return targets;
}

// Asks for the models list, which needs the key but no request body. Trailing slashes are stripped
// first so that the joined path has no double slash. The Anthropic form adds the version segment
// itself, while the other expects it in the configured URL: "host/" becomes "host/v1/models" for
// the former, and "host/v1/" becomes "host/v1/models" for the latter. Without a key, the
// authentication header is left out.
GetRequest key_check_request(const UpstreamTarget& target) {
  std::string base = target.url;
  while (base.ends_with('/')) base.pop_back();
  GetRequest request;
  if (target.anthropic) {
    request.url = base + "/v1/models";
    request.headers = {"anthropic-version: 2023-06-01"};
    if (target.api_key) request.headers.push_back("x-api-key: " + *target.api_key);
  } else {
    request.url = base + "/models";
    if (target.api_key) request.headers.push_back("authorization: Bearer " + *target.api_key);
  }
  if (target.user_agent) request.headers.push_back("user-agent: " + *target.user_agent);
  return request;
}

// Judges only whether a connection came about; whether the key works is decided separately from an
// HTTP answer.
Check judge_upstream(const UpstreamTarget& target, const std::expected<void, NetError>& connected) {
  const std::string name = "upstream " + target.label;
  const std::string shown = base::redact_url(target.url);
  if (!connected)
    return {name, Status::Fail, fmt::format("{}: {}", shown, net_reason(connected.error())),
            fmt::format("check {} and this machine's network and DNS", target.label)};
  const bool tls = target.url.starts_with("https://") || target.url.starts_with("HTTPS://");
  return {name, Status::Ok, fmt::format("{} resolves and {}", shown, tls ? "answers TLS" : "accepts connections"), ""};
}

Check judge_upstream_key(const UpstreamTarget& target, const std::expected<HttpAnswer, NetError>& answer) {
  const std::string name = "upstream " + target.label;
  const std::string shown = base::redact_url(target.url);
  if (!answer)
    return {name, Status::Fail, fmt::format("{}: {}", shown, net_reason(answer.error())),
            fmt::format("check {} url and this machine's network and DNS", target.label)};
  // Only 401 is taken as proof of a bad key. Other statuses outside 2xx, such as 404 or 429, may
  // have another cause and end in the warning below.
  if (answer->status == 401)
    return {name, Status::Fail, fmt::format("{} refused the key (401)", shown),
            fmt::format("replace the api_key of {}", target.label)};
  if (answer->status >= 200 && answer->status < 300)
    return {name, Status::Ok, fmt::format("{} accepts the key", shown), ""};
  return {name, Status::Warn, fmt::format("{} answered {} to the models list; the key is not confirmed", shown,
                                          answer->status),
          fmt::format("check the url and api_key of {}", target.label)};
}

Check judge_bind(const std::string& bind, const std::expected<void, std::string>& bound,
                 const std::optional<std::expected<HttpAnswer, NetError>>& health) {
  if (bound) return {"bind", Status::Ok, fmt::format("{} is free", bind), ""};
  // Consulted only once binding has failed. The operands run from the outside in: a health probe
  // was made, it got an answer, and that answer was 200. Each one guards the dereference in the
  // next, so their order matters.
  if (health && *health && (*health)->status == 200)
    return {"bind", Status::Warn, fmt::format("{} is in use by a server that answers /health (Varnhold already running?)", bind),
            "stop the running instance before starting another, or change server.bind"};
  return {"bind", Status::Fail, fmt::format("{} cannot be bound: {}", bind, bound.error()),
          "stop what listens there, or change server.bind"};
}

// The branches go from least to most exposed, and the order carries meaning: a loopback address is
// Ok whatever the auth mode, and without an upstream key there is nothing to spend, so the mode is
// not looked at either. Only past both does the mode decide. A mode other than "off" and "open"
// reaches the final Ok, so a new one that admits callers without keys needs its own branch.
Check judge_exposure(const config::Config& config) {
  const std::string& bind = config.server.bind;
  if (is_loopback_bind(bind)) return {"exposure", Status::Ok, fmt::format("{} is reachable from this machine only", bind), ""};
  const bool keys = std::any_of(config.upstreams.begin(), config.upstreams.end(),
                                [](const config::UpstreamConfig& entry) { return entry.api_key.has_value(); });
  if (!keys)
    return {"exposure", Status::Ok,
            fmt::format("{} is reachable from other machines; no upstream key is configured to spend", bind), ""};
  if (config.auth.mode == "off")
    return {"exposure", Status::Fail,
            fmt::format("{} is reachable from other machines with auth.mode off: anyone there spends the upstream keys", bind),
            "bind to 127.0.0.1, or set auth.mode: keys"};
  if (config.auth.mode == "open")
    return {"exposure", Status::Warn,
            fmt::format("{} is reachable from other machines with auth.mode open: anyone there spends the upstream keys", bind),
            "set auth.mode: keys unless this is meant"};
  return {"exposure", Status::Ok, fmt::format("{} is reachable from other machines, with access keys", bind), ""};
}

std::expected<void, std::string> writable(const std::string& path, bool directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A relative path is resolved against the current directory, which gives the climb through
  // parent directories below a real root to end at.
  const fs::path full = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  // A path that does not exist yet is a normal case here, so the error code is not checked; the
  // status itself tells whether it exists.
  const auto status = fs::status(full, ec);
  if (fs::exists(status)) {
    if (directory != fs::is_directory(status))
      return std::unexpected(fmt::format("{} is not a {}", full.string(), directory ? "directory" : "file"));
    if (!directory) {
      // Opening for append tests the real permission without changing the file: there is no
      // truncation, and no creation should it vanish in between.
      const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return std::unexpected(fmt::format("{}: {}", full.string(), std::strerror(errno)));
      ::close(fd);
      return {};
    }
  }
  // The place that exists: the directory itself, else its nearest existing ancestor, which must
  // be a directory that takes a new file.
  fs::path place = fs::exists(status) ? full : full.parent_path();
  while (!fs::exists(place, ec) && place.has_parent_path() && place != place.parent_path()) place = place.parent_path();
  // With "/srv/a/b/log" where only "/srv" exists, the climb stops at "/srv" and the probe goes
  // there. If "/srv/a" is a regular file, the climb stops at it and this test refuses it.
  if (!fs::is_directory(place, ec))
    return std::unexpected(fmt::format("{} is in the way: it is not a directory", place.string()));
  // A name of its own: the checks run at once, and two of them may probe the same folder.
  std::string probe = (place / ".varnhold-doctor-XXXXXX").string();
  // Creating a file finds obstacles that permission bits do not show, such as a read-only mount.
  // The call writes the chosen name over the X's in the string, so the unlink removes the file
  // just made.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::unexpected(fmt::format("cannot create files in {}: {}", place.string(), std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  // For a path that does not exist, success means its nearest existing ancestor takes new files;
  // the path itself has not been created.
  return {};
}

}  // namespace varnhold::setup
