#pragma once
// The verdicts of `varnhold doctor`: one line per check, `ok`, `warn` or `fail`, with the reason
// and the fix. The judging is pure (answers in, verdict out); doctor.cpp asks the questions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "setup/net.hpp"

namespace varnhold::setup {

enum class Status { Ok, Warn, Fail };
std::string_view status_name(Status status);

struct Check {
  std::string name;     // e.g. "local model"
  Status status = Status::Ok;
  std::string message;  // what was found
  std::string fix;      // what to do about it; empty when nothing
  bool operator==(const Check&) const = default;
};

// The local model server's /v1/models answer against llm.model.
Check judge_local_model(const std::string& url, const std::string& model,
                        const std::expected<HttpAnswer, NetError>& answer);

// The local server's /props answer against llm.max_context.
Check judge_context(std::uint64_t max_context, const std::expected<HttpAnswer, NetError>& answer);

// One remote upstream as doctor sees it.
struct UpstreamTarget {
  std::string label;  // "server.upstream_url", "upstreams[claude]"
  std::string url;
  bool anthropic = false;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
};

// Every upstream of the configuration: the two defaults, then each entry.
std::vector<UpstreamTarget> upstream_targets(const config::Config& config);

// The URL and headers of the key check: {url}/models (OpenAI) or {url}/v1/models (Anthropic).
GetRequest key_check_request(const UpstreamTarget& target);

// An upstream without a key: the connection (and TLS handshake) result. With a key: the models
// request's result.
Check judge_upstream(const UpstreamTarget& target, const std::expected<void, NetError>& connected);
Check judge_upstream_key(const UpstreamTarget& target, const std::expected<HttpAnswer, NetError>& answer);

// A bind address that could not be bound; `health` is the answer of its /health, if asked.
Check judge_bind(const std::string& bind, const std::expected<void, std::string>& bound,
                 const std::optional<std::expected<HttpAnswer, NetError>>& health);

// Whether a non-loopback listener exposes upstream keys (auth.mode off: fail, open: warn).
Check judge_exposure(const config::Config& config);

// Whether `path` (a file when `directory` is false) can be created or written; the error says why not.
std::expected<void, std::string> writable(const std::string& path, bool directory);

}  // namespace varnhold::setup
