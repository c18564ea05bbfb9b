#pragma once
// The top-level "model" of a JSON request body, read without building a document, and the same
// body with that model replaced, every other byte kept. Pure.

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::wire {

// The top-level "model" when it is a string; nothing for a body that is not JSON or has none.
std::optional<std::string> model_of(std::string_view body);

// `body` with its top-level "model" string replaced by `model`; nothing when it has none.
std::optional<std::string> with_model(std::string_view body, std::string_view model);

}  // namespace varnhold::wire
