// Which remote upstream serves a model; called concurrently by request handling,
// reads the immutable record only.

#include "config/config.hpp"

namespace varnhold::config {

UpstreamSelection Config::resolve_upstream(std::string_view model) const {
  for (const UpstreamConfig& upstream : upstreams) {
    for (const std::string& name : upstream.models) {
      if (name == model) return UpstreamSelection{upstream.url, upstream.api_key, upstream.user_agent};
    }
  }
  return UpstreamSelection{server.upstream_url, std::nullopt, std::nullopt};
}

}  // namespace varnhold::config
