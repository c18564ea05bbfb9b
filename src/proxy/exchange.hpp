#pragma once
// One request's exchanges with upstream servers: the request's context, the header rules,
// building outgoing requests, and waits bound to the client's departure.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"
#include "upstream/http_client.hpp"
#include "wire/chat.hpp"

namespace varnhold::proxy {

// What the forwarding core works with besides the request itself. `gone` is raised once
// by the transport when the client leaves; every upstream wait of the request is bound to it.
// `record` is filled in on the way; a relayed answer takes it over.
struct RequestContext {
  const State& state;
  std::shared_ptr<http::ClientGone> gone;
  RequestRecord& record;
};

using Result = std::expected<http::Response, Error>;

// A request the classifier sent local that goes remote instead: counted for /stats and /metrics
// and named in its ledger row.
void note_diversion(const State& state, RequestRecord& record, health::Diversion reason);

// The client's "authorization" value, kept only when every byte is visible ASCII or a tab.
std::optional<std::string> client_authorization(const http::Headers& headers);
// True when "x-varnhold-bypass" is "true" in any ASCII case (and passes the same byte test).
bool bypass_requested(const http::Headers& headers);

// The upstreams[] entry named `name`, if any.
const config::UpstreamConfig* entry_named(const config::Config& config, std::string_view name);
// The URL an Anthropic upstream's paths after "/v1" are appended to: its configured url is the
// API base.
std::string anthropic_api_base(std::string url);
// The upstreams[] entry that lists `model`, if any.
const config::UpstreamConfig* entry_serving(const config::Config& config, std::string_view model);
// The name a remote request for `model` counts under: its entry's, or "default".
std::string_view remote_upstream_name(const config::Config& config, std::string_view model);

// How a request to a remote upstream is authorised; `source` names the case in log lines.
struct Authorization {
  std::optional<std::string> header;
  std::string_view source;  // "upstream-config", "client-passthrough" or "none"
};
Authorization choose_authorization(const config::UpstreamSelection& selection,
                                   const std::optional<std::string>& client_auth);

// POST of `body` (JSON) to "{url}/chat/completions" with authorization and user agent.
upstream::Request remote_request(const config::UpstreamSelection& selection, const Authorization& auth,
                                 std::string body);
// POST of `body` (JSON) to `url` with no credentials.
upstream::Request local_request(const std::string& url, std::string body);

// Sum of the byte lengths of the messages' text content.
std::uint64_t approximate_body_size(const std::vector<wire::ChatMessage>& messages);

// An answer with status, the content type and the body as given.
http::Response typed_response(unsigned status, std::string_view content_type, std::string body);
// An answer with status, "content-type: application/json" and the body as given.
http::Response json_response(unsigned status, std::string body);

// Copies the rate-limit advice of an upstream's answer ("retry-after", "retry-after-ms",
// "x-ratelimit-*") onto the client's answer, in the upstream's order.
void copy_rate_limit_headers(const upstream::Headers& from, http::Headers& to);

// The upstream answer's "content-type", or "application/json" when it gave none.
std::string content_type_or_json(const upstream::Headers& headers);

// Coroutines here take their inputs by reference: the caller's frame outlives every wait.
// Starts `request` (moved from) on the shared client and waits for the status and headers. A client that
// goes away meanwhile cancels the transfer; the caller then sees an error with `cancelled` set.
boost::asio::awaitable<std::expected<std::unique_ptr<upstream::Transfer>, upstream::Error>> send_request(
    const RequestContext& ctx, upstream::Request& request);
// Reads the whole body, cancelled when the client goes away.
boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_body(const RequestContext& ctx,
                                                                            upstream::Transfer& transfer);
// The same, failing with `too_large` once the body passes `limit` bytes (the transfer is then
// cancelled and no more than `limit` bytes are held).
boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_body(const RequestContext& ctx,
                                                                              upstream::Transfer& transfer,
                                                                              std::size_t limit);
// The largest answer read whole, in bytes: server.max_buffered_answer_mb (0: no limit).
std::size_t buffered_answer_limit(const config::ServerConfig& server);
// The same, with a body that cannot be read counting as empty.
boost::asio::awaitable<std::string> read_body_or_empty(const RequestContext& ctx, upstream::Transfer& transfer);

// The error answered when the client went away; never reaches anyone.
Error client_gone_error();

}  // namespace varnhold::proxy
