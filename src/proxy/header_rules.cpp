/*
 * Filters the headers of one side of a relay into the list sent to the other, keeping the order of
 * the fields that pass. Both directions ask one HopByHop, built over the incoming list, about each
 * field. The request direction then applies the HeaderPolicy, first dropping client fields and at
 * the end appending the upstream's own. Field names are compared exactly with lower-case literals,
 * so they must arrive in lower case.
 */
#include "proxy/header_rules.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::array<std::string_view, 11> kNeverForwarded = {
    "connection", "keep-alive",    "proxy-connection", "te",   "trailer",           "transfer-encoding",
    "upgrade",    "proxy-authenticate", "proxy-authorization", "host", "content-length"};

// True when `name` is one of the comma-separated tokens of any "connection" field.
bool named_by_connection(std::string_view name, const http::Headers& all) {
  for (const auto& [field, value] : all) {
    if (field != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // Tokens match in any case: "close, X-Trace" is split and trimmed to "close" and "X-Trace",
      // and the second names the field "x-trace".
      if (base::iequals(token, name)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

bool is_never_forwarded(std::string_view name) {
  for (auto never : kNeverForwarded)
    if (name == never) return true;
  return false;
}

// is_hop_by_hop() for every field of `all`: the "connection" fields are looked for once.
class HopByHop {
 public:
  // Keeps a reference, so the list must outlive this object. Without a "connection" field the
  // token search is skipped for each name.
  explicit HopByHop(const http::Headers& all)
      : all_(all),
        connection_(std::any_of(all.begin(), all.end(), [](const auto& field) { return field.first == "connection"; })) {}
  bool operator()(std::string_view name) const {
    return is_never_forwarded(name) || (connection_ && named_by_connection(name, all_));
  }

 private:
  const http::Headers& all_;
  bool connection_;
};

bool is_credential(std::string_view name) {
  return name == "authorization" || name == "x-api-key" || name == "cookie";
}

}  // namespace

bool is_hop_by_hop(std::string_view name, const http::Headers& all) {
  return is_never_forwarded(name) || named_by_connection(name, all);
}

upstream::Headers forward_request_headers(const http::Headers& client, const HeaderPolicy& policy) {
  upstream::Headers out;
  out.reserve(client.size() + 2);
  const HopByHop hop_by_hop(client);
  for (const auto& [name, value] : client) {
    if (hop_by_hop(name) || name.starts_with("x-varnhold-")) continue;
    // A local target drops credentials even when client_credentials is true.
    if ((policy.local || !policy.client_credentials) && is_credential(name)) continue;
    if (name == "authorization" && policy.api_key) continue;
    // With a key set, "authorization" is already gone; a client's "x-api-key" still passes to an
    // upstream that is not Anthropic's.
    if (name == "x-api-key" && policy.api_key && policy.anthropic) continue;
    if (name == "user-agent" && policy.user_agent) continue;
    if (name == "accept-encoding" && policy.identity_encoding) continue;
    out.emplace_back(name, value);
  }
  if (!policy.local && policy.api_key) {
    if (policy.anthropic)
      out.emplace_back("x-api-key", *policy.api_key);
    else
      out.emplace_back("authorization", "Bearer " + *policy.api_key);
  }
  // The loop left out the client's field under the same condition, so the upstream sees one value,
  // not two.
  if (policy.user_agent) out.emplace_back("user-agent", *policy.user_agent);
  if (policy.identity_encoding) out.emplace_back("accept-encoding", "identity");
  return out;
}

http::Headers forward_answer_headers(const upstream::Headers& answer) {
  http::Headers out;
  out.reserve(answer.size());
  const HopByHop hop_by_hop(answer);
  // The credential rules are not applied to answers, so cookies set by the upstream reach the
  // client.
  for (const auto& [name, value] : answer)
    if (!hop_by_hop(name)) out.emplace_back(name, value);
  return out;
}

}  // namespace varnhold::proxy
