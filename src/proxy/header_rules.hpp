#pragma once
// Which headers a forwarded request and its answer carry, end to end like a reverse proxy:
// hop-by-hop fields stay behind, the transports frame bodies themselves, Varnhold's own
// fields never leave, and credentials follow the upstream's configuration.

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

// Where a forwarded request goes, as far as its headers are concerned.
struct HeaderPolicy {
  bool local = false;                     // the local model server: no credential of any kind
  std::optional<std::string> api_key;     // the upstream's own key, sent instead of the client's
  std::optional<std::string> user_agent;  // the upstream's own user agent, sent instead of the client's
  bool identity_encoding = true;          // ask for an unencoded answer, so that usage can be read
  // Anthropic's API: the upstream's own key goes as "x-api-key" and replaces the client's
  // "x-api-key" and "authorization"; without one the client's pass on.
  bool anthropic = false;
  bool client_credentials = true;         // false: the client's own credentials stay behind (a fallback)
};

// True for the fields a proxy never forwards: hop-by-hop fields (and those named in
// `connection`), "host", "content-length" and "transfer-encoding".
bool is_hop_by_hop(std::string_view name, const http::Headers& all);

upstream::Headers forward_request_headers(const http::Headers& client, const HeaderPolicy& policy);
http::Headers forward_answer_headers(const upstream::Headers& answer);

}  // namespace varnhold::proxy
