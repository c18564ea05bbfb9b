// Which remote upstream serves a model; called concurrently by request handling,
// reads the immutable record only.

#include "config/config.hpp"

namespace varnhold::config {

// Entries are tried in file order and model names compared exactly, case included. The returned
// pointer refers into `upstreams`, so it is valid only while this record lives unchanged.
const UpstreamConfig* Config::entry_serving(std::string_view model, bool anthropic) const {
  for (const UpstreamConfig& upstream : upstreams) {
    if (upstream.anthropic() != anthropic) continue;
    for (const std::string& name : upstream.models)
      if (name == model) return &upstream;
  }
  return nullptr;
}

UpstreamSelection Config::resolve_upstream(std::string_view model) const {
  if (const auto* entry = entry_serving(model)) return UpstreamSelection{entry->url, entry->api_key, entry->user_agent};
  // No entry lists the model, so the server-wide url serves it, with neither a key nor a user
  // agent set.
  return UpstreamSelection{server.upstream_url, std::nullopt, std::nullopt};
}

UpstreamSelection Config::resolve_anthropic_upstream(std::string_view model) const {
  if (const auto* entry = entry_serving(model, true))
    return UpstreamSelection{entry->url, entry->api_key, entry->user_agent};
  // The same fallback as above, with the server's separate url for this API.
  return UpstreamSelection{server.anthropic_upstream_url, std::nullopt, std::nullopt};
}

}  // namespace varnhold::config
