#pragma once
// Reading what local model servers say about themselves, and choosing where a new setup
// listens. Pure: the answers come in as text, the port test as a function.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::setup {

// The loopback ports local model servers usually listen on, in the order init tries them:
// llama.cpp (8080, 8081), Ollama (11434), vLLM (8000), LM Studio (1234).
std::vector<std::uint16_t> usual_model_ports();

// Which server usually listens on `port`, for messages ("a server" when none does).
std::string_view usual_server_on(std::uint16_t port);

// "8080,11434" -> {8080, 11434}; nothing when an entry is not a port number.
std::optional<std::vector<std::uint16_t>> parse_port_list(std::string_view text);

// Model names of a `/v1/models` answer: `data[].id` (OpenAI form), else `models[].name` or
// `models[].model` (Ollama's own form). Nothing when the body is not such a list.
std::optional<std::vector<std::string>> parse_model_list(std::string_view json);

// The context size a llama.cpp `/props` answer reports: `n_ctx`, else
// `default_generation_settings.n_ctx`.
std::optional<std::uint64_t> parse_context_size(std::string_view json);

// The models list and the server's root of a chat completions endpoint:
// "http://h:1/v1/chat/completions" -> "http://h:1/v1/models" and "http://h:1".
std::optional<std::string> models_url(std::string_view chat_endpoint);
std::optional<std::string> server_root(std::string_view chat_endpoint);

// The port for server.bind: `preferred` unless a model server holds it or it is not free,
// else the next port up that is neither. Nothing when no port up to 65535 is.
std::optional<std::uint16_t> choose_bind_port(std::uint16_t preferred, const std::vector<std::uint16_t>& model_ports,
                                              const std::function<bool(std::uint16_t)>& is_free);

}  // namespace varnhold::setup
