/*
 * Turns text from the user and from local model servers into ports, model names, context sizes and
 * URLs, and picks a port to listen on. The parsers return nothing for input of the wrong shape,
 * which callers can tell apart from a valid but empty model list. Both URL functions cut the
 * endpoint with split_root, so they accept and refuse the same endpoints. The functions share no
 * state and can be called in any order.
 */
#include "setup/discovery.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>

#include "base/url.hpp"

namespace varnhold::setup {

// Each port here has a case in usual_server_on; one added only here would be reported as "a
// server".
std::vector<std::uint16_t> usual_model_ports() { return {8080, 8081, 11434, 8000, 1234}; }

std::string_view usual_server_on(std::uint16_t port) {
  switch (port) {
    case 8080:
    case 8081: return "llama.cpp";
    case 11434: return "Ollama";
    case 8000: return "vLLM";
    case 1234: return "LM Studio";
    default: return "a server";
  }
}

std::optional<std::vector<std::uint16_t>> parse_port_list(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, npos makes this the whole remaining text.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
    // An empty item fails the whole list, so "8080,,1234" and a trailing comma are refused, while
    // "8080, 11434" passes once trimmed. The range is checked before the cast to 16 bits, which
    // would wrap larger numbers.
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size() || port == 0 || port > 65535)
      return std::nullopt;
    ports.push_back(static_cast<std::uint16_t>(port));
    if (comma == std::string_view::npos) return ports;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::vector<std::string>> parse_model_list(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  // Takes the first key that holds a non-empty string, one name per item. Items without one are
  // skipped and do not fail the list, so an empty array gives an empty list.
  const auto collect = [](const rapidjson::Value& list, std::initializer_list<const char*> keys) {
    std::vector<std::string> names;
    for (const auto& item : list.GetArray()) {
      if (!item.IsObject()) continue;
      for (const char* key : keys) {
        const auto found = item.FindMember(key);
        if (found != item.MemberEnd() && found->value.IsString() && found->value.GetStringLength() > 0) {
          names.emplace_back(found->value.GetString(), found->value.GetStringLength());
          break;
        }
      }
    }
    return names;
  };
  // A `data` member that is not an array does not end the search; `models` is still tried.
  if (const auto data = doc.FindMember("data"); data != doc.MemberEnd() && data->value.IsArray())
    return collect(data->value, {"id"});
  if (const auto models = doc.FindMember("models"); models != doc.MemberEnd() && models->value.IsArray())
    return collect(models->value, {"name", "model"});
  return std::nullopt;
}

std::optional<std::uint64_t> parse_context_size(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  // Zero, negative and fractional sizes count as absent, so a top-level `n_ctx` of 0 still lets
  // the nested settings answer.
  const auto read = [](const rapidjson::Value& object) -> std::optional<std::uint64_t> {
    const auto found = object.FindMember("n_ctx");
    if (found == object.MemberEnd() || !found->value.IsUint64() || found->value.GetUint64() == 0) return std::nullopt;
    return found->value.GetUint64();
  };
  if (auto size = read(doc)) return size;
  const auto settings = doc.FindMember("default_generation_settings");
  if (settings != doc.MemberEnd() && settings->value.IsObject()) return read(settings->value);
  return std::nullopt;
}

namespace {

// The endpoint's text up to its path, and the path.
std::optional<std::pair<std::string_view, std::string_view>> split_root(std::string_view endpoint) {
  if (!base::split_url(endpoint)) return std::nullopt;
  const auto scheme_end = endpoint.find("://");
  const auto path_start = endpoint.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return std::pair{endpoint, std::string_view{}};
  return std::pair{endpoint.substr(0, path_start), endpoint.substr(path_start)};
}

}  // namespace

std::optional<std::string> server_root(std::string_view chat_endpoint) {
  const auto parts = split_root(chat_endpoint);
  if (!parts) return std::nullopt;
  return std::string(parts->first);
}

std::optional<std::string> models_url(std::string_view chat_endpoint) {
  const auto parts = split_root(chat_endpoint);
  if (!parts) return std::nullopt;
  // Query and fragment go first, since they would hide the suffix tested below.
  std::string_view path = parts->second.substr(0, parts->second.find_first_of("?#"));
  constexpr std::string_view kChat = "/chat/completions";
  if (path.ends_with(kChat)) path.remove_suffix(kChat.size());
  else path = "/v1";
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(parts->first) + std::string(path) + "/models";
}

std::optional<std::uint16_t> choose_bind_port(std::uint16_t preferred, const std::vector<std::uint16_t>& model_ports,
                                              const std::function<bool(std::uint16_t)>& is_free) {
  // The counter is wider than a port because a 16-bit one would wrap from 65535 to 0 and the loop
  // could run on.
  for (unsigned port = preferred; port <= 65535; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    // Model ports are passed over without asking is_free. With 8080 preferred and model ports 8080
    // and 8081, the first port tested is 8082.
    if (std::find(model_ports.begin(), model_ports.end(), candidate) != model_ports.end()) continue;
    if (is_free(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace varnhold::setup
