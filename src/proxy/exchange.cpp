/*
 * Holds the steps the forwarding paths share: reading the client's headers, finding an upstream
 * entry, building the outgoing request, and waiting for its answer. A transfer is started by
 * send_request, which returns once the head is in, and its body is then read by one of the read
 * functions. Each wait subscribes to the client's departure for its own duration, so a client that
 * leaves cancels the transfer instead of holding it open.
 */
#include "proxy/exchange.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace varnhold::proxy {

// Adds one to two separate counters and marks the record, so it must be called once per diverted
// request. The same reason name is used for the metric and the record, which lets them be matched.
void note_diversion(const State& state, RequestRecord& record, health::Diversion reason) {
  state.local_health->count_diversion(reason);
  state.observers->metrics.count_diversion(health::diversion_name(reason));
  record.diverted(health::diversion_name(reason));
}

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = http::find_header(headers, "authorization");
  // A value with other bytes is treated as absent, not cleaned up, so the request goes on as if
  // the client had sent none.
  if (!value || !base::visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_requested(const http::Headers& headers) {
  auto value = http::find_header(headers, "x-varnhold-bypass");
  return value && base::iequals(*value, "true");
}

// The first match wins. The pointer refers into the configuration and is valid only while its
// upstreams list is unchanged.
const config::UpstreamConfig* entry_named(const config::Config& config, std::string_view name) {
  for (const auto& entry : config.upstreams)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string anthropic_api_base(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url + "/v1";
}

const config::UpstreamConfig* entry_serving(const config::Config& config, std::string_view model) {
  return config.entry_serving(model);
}

std::string_view remote_upstream_name(const config::Config& config, std::string_view model) {
  const auto* entry = entry_serving(config, model);
  // The view points into the configuration entry or at the default name, so it must not outlive
  // the configuration.
  return entry ? std::string_view(entry->name) : metrics::kDefaultUpstream;
}

Authorization choose_authorization(const config::UpstreamSelection& selection,
                                   const std::optional<std::string>& client_auth) {
  // A configured key wins over the client's own value, which is then not sent to that upstream.
  // The client's value is passed on verbatim, with its scheme, while the configured key gets
  // "Bearer " put in front.
  if (selection.api_key) return {"Bearer " + *selection.api_key, "upstream-config"};
  if (client_auth) return {*client_auth, "client-passthrough"};
  return {std::nullopt, "none"};
}

upstream::Request remote_request(const config::UpstreamSelection& selection, const Authorization& auth,
                               std::string body) {
  upstream::Request request{selection.url + "/chat/completions", {}, std::move(body)};
  // Three is the most this function adds; authorization and user agent are left out when they are
  // not set.
  request.headers.reserve(3);
  request.headers.emplace_back("content-type", "application/json");
  if (auth.header) request.headers.emplace_back("authorization", *auth.header);
  if (selection.user_agent) request.headers.emplace_back("user-agent", *selection.user_agent);
  return request;
}

upstream::Request local_request(const std::string& url, std::string body) {
  upstream::Request request{url, {}, std::move(body)};
  request.headers.emplace_back("content-type", "application/json");
  return request;
}

std::uint64_t approximate_body_size(const std::vector<wire::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += m.content.text_size();
  return total;
}

http::Response typed_response(unsigned status, std::string_view content_type, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

http::Response json_response(unsigned status, std::string body) {
  return typed_response(status, "application/json", std::move(body));
}

void copy_rate_limit_headers(const upstream::Headers& from, http::Headers& to) {
  for (const auto& [name, value] : from) {
    // Names are compared exactly, so they must arrive in lower case. Matches are appended, which
    // keeps repeated headers and whatever the answer already holds.
    if (name == "retry-after" || name == "retry-after-ms" || name.starts_with("x-ratelimit-"))
      to.emplace_back(name, value);
  }
}

std::string content_type_or_json(const upstream::Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name == "content-type") return value;
  return "application/json";
}

boost::asio::awaitable<std::expected<std::unique_ptr<upstream::Transfer>, upstream::Error>> send_request(
    const RequestContext& ctx, upstream::Request& request) {
  auto transfer = ctx.state.client->start(std::move(request));
  // The callback needs a plain pointer because ownership moves to the caller at the end. The
  // transfer object itself stays put, so the pointer is good until the subscription ends with this
  // frame.
  upstream::Transfer* raw = transfer.get();
  http::GoneSubscription cancel_on_gone(ctx.gone, [raw] { raw->cancel(); });
  auto head = co_await transfer->wait_headers();
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return std::move(transfer);
}

boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_body(const RequestContext& ctx,
                                                                          upstream::Transfer& transfer) {
  // A body that is already complete is taken without subscribing, since there is no wait left to
  // cancel.
  if (auto ready = transfer.finished_body(std::numeric_limits<std::size_t>::max())) co_return std::move(*ready);
  upstream::Transfer* raw = &transfer;
  http::GoneSubscription cancel_on_gone(ctx.gone, [raw] { raw->cancel(); });
  co_return co_await transfer.read_all();
}

boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_body(const RequestContext& ctx,
                                                                              upstream::Transfer& transfer,
                                                                              std::size_t limit) {
  // An answer that came whole with its head is taken at once, without a wait.
  if (auto ready = transfer.finished_body(limit)) co_return std::move(*ready);
  upstream::Transfer* raw = &transfer;
  http::GoneSubscription cancel_on_gone(ctx.gone, [raw] { raw->cancel(); });
  co_return co_await transfer.read_all(limit);
}

std::size_t buffered_answer_limit(const config::ServerConfig& server) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t mb = server.max_buffered_answer_mb;
  // Tests by division before multiplying, so the product cannot overflow: 8 gives 8388608 bytes,
  // and a figure too large for size_t counts as no limit, like 0.
  if (mb == 0 || mb > std::numeric_limits<std::size_t>::max() / kMiB)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(mb * kMiB);
}

boost::asio::awaitable<std::string> read_body_or_empty(const RequestContext& ctx, upstream::Transfer& transfer) {
  // Any failure, including a cancelled transfer, becomes an empty string, so a caller that must
  // tell the two apart needs read_body.
  auto body = co_await read_body(ctx, transfer);
  co_return body ? std::move(*body) : std::string();
}

Error client_gone_error() { return Error::upstream("client went away"); }

}  // namespace varnhold::proxy
