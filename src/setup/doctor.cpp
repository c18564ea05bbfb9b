/*
 * Checks an installation and returns one verdict per question asked. The configuration is loaded
 * first, and when that fails its verdict is the whole result, because the other checks read their
 * settings from it. Otherwise each check becomes a job, the jobs run side by side, and their
 * verdicts are collected in the order the jobs were listed. The network helpers fetch an answer
 * and hand it to a judge function, while the ledger and cache helpers word their verdicts
 * themselves.
 */
#include "setup/doctor.hpp"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <system_error>

#include "config/config.hpp"
#include "config/user_config.hpp"
#include "base/url.hpp"
#include "ledger/ledger.hpp"
#include "setup/config_text.hpp"
#include "setup/discovery.hpp"
#include "setup/net.hpp"

namespace varnhold::setup {

namespace fs = std::filesystem;

namespace {

// The file Config::load reads for `path`, found the same way, for the message.
std::string loaded_from(const fs::path& path) {
  // The error_code overloads keep a failed lookup from throwing; it counts as a missing file and
  // the next place is tried. The order has to stay in step with the one Config::load uses, or the
  // message names the wrong file.
  std::error_code ec;
  if (fs::exists(path, ec)) return path.string();
  if (fs::exists("config/default.yaml", ec)) return "config/default.yaml";
  if (auto user = config::user_config_file(); user && fs::exists(*user, ec)) return user->string();
  return path.string();
}

// Compares the host as written and resolves no names, so another name for this machine does not
// count as loopback.
bool loopback_url(std::string_view url) {
  const auto parts = base::split_url(url);
  if (!parts) return false;
  return parts->host == "localhost" || parts->host.starts_with("127.") || parts->host == "[::1]";
}

Check local_model(const config::Config& config, std::chrono::milliseconds timeout) {
  const auto url = models_url(config.llm.endpoint);
  if (!url)
    return {"local model", Status::Fail, "llm.endpoint is not a URL",
            "set llm.endpoint to e.g. http://127.0.0.1:8081/v1/chat/completions"};
  return judge_local_model(*url, config.llm.model, http_get({*url, {}, timeout, loopback_url(*url)}));
}

Check local_context(const config::Config& config, std::chrono::milliseconds timeout) {
  const auto root = server_root(config.llm.endpoint);
  // server_root refuses the same endpoints as models_url, so local_model already reports the bad
  // URL. Here a default NetError stands in for the answer that could not be fetched.
  if (!root) return judge_context(config.llm.max_context, std::unexpected(NetError{}));
  return judge_context(config.llm.max_context, http_get({*root + "/props", {}, timeout, loopback_url(*root)}));
}

Check bind(const config::Config& config, std::chrono::milliseconds timeout) {
  const auto bound = try_bind(config.server.bind);
  // Stays unset when the bind succeeded or the address has no valid port. After a failed bind, the
  // /health answer can show what already listens there.
  std::optional<std::expected<HttpAnswer, NetError>> health;
  if (!bound && bind_port(config.server.bind))
    health = http_get({"http://" + config.server.bind + "/health", {}, timeout, true});
  return judge_bind(config.server.bind, bound, health);
}

Check upstream(const UpstreamTarget& target, std::chrono::milliseconds timeout) {
  // Without a key there is nothing to authenticate with, so only the connection is tried.
  if (!target.api_key) return judge_upstream(target, connect_only(target.url, timeout));
  GetRequest request = key_check_request(target);
  request.timeout = timeout;
  return judge_upstream_key(target, http_get(request));
}

Check ledger(const config::Config& config) {
  if (!config.ledger.enabled) return {"ledger", Status::Ok, "the usage ledger is off", ""};
  // An unset ledger.path is tested at the default location, which is then also the path the
  // messages name.
  const std::string path = config.ledger.path.value_or(ledger::default_path());
  if (auto ok = writable(path, false); !ok)
    return {"ledger", Status::Fail, fmt::format("the ledger {} cannot be written: {}", path, ok.error()),
            "set ledger.path to a file in a writable directory"};
  return {"ledger", Status::Ok, fmt::format("{} is writable", path), ""};
}

Check cache(const config::Config& config) {
  if (!config.cache.exact()) return {"cache", Status::Ok, "the response cache is off", ""};
  std::error_code ec;
  // The absolute form is for the messages, since a relative folder depends on where the program
  // was started. The test below uses the configured path.
  const std::string path = fs::absolute(config.cache.cache_dir, ec).string();
  if (auto ok = writable(config.cache.cache_dir, true); !ok)
    return {"cache", Status::Fail, fmt::format("the cache folder {} cannot be written: {}", path, ok.error()),
            "set cache.cache_dir to a writable folder"};
  return {"cache", Status::Ok, fmt::format("{} is writable", path), ""};
}

}  // namespace

std::vector<Check> run_doctor(const DoctorOptions& options) {
  auto config = config::Config::load(options.config_path);
  if (!config)
    return {{"config", Status::Fail, config.error().message(),
             config.error().kind() == config::ConfigError::Kind::NotFound
                 ? "write one with `varnhold init`"
                 : "correct the file; `varnhold init --config NEW` writes a fresh one to compare"}};

  const config::Config& c = *config;
  const auto timeout = options.timeout;
  // The order of this list is the order of the report. The lambdas hold references to locals of
  // this function, which therefore have to outlive the running jobs.
  std::vector<std::function<Check()>> jobs = {
      [&] { return bind(c, timeout); },
      [&] { return local_model(c, timeout); },
      [&] { return local_context(c, timeout); },
  };
  const std::vector<UpstreamTarget> targets = upstream_targets(c);
  // `&target` refers to the element inside `targets`, not to a loop copy, so that vector must not
  // change while jobs run.
  for (const UpstreamTarget& target : targets) jobs.push_back([&target, timeout] { return upstream(target, timeout); });
  jobs.push_back([&] { return ledger(c); });
  jobs.push_back([&] { return cache(c); });
  jobs.push_back([&] { return judge_exposure(c); });

  std::vector<std::future<Check>> running;
  // The launch policy forces a thread per job, so the wait is close to that of the slowest check
  // and not the sum of all timeouts.
  for (auto& job : jobs) running.push_back(std::async(std::launch::async, job));
  std::vector<Check> checks = {{"config", Status::Ok, fmt::format("{} is valid", loaded_from(options.config_path)), ""}};
  // get() waits for each job in turn and rethrows what it threw. The remaining futures then wait
  // for their jobs when destroyed, before `targets` and the configuration go away.
  for (auto& result : running) checks.push_back(result.get());
  return checks;
}

}  // namespace varnhold::setup
