#pragma once
// The text of config/default.yaml, compiled into the binary: what `varnhold init` starts from.

#include <string_view>

namespace varnhold::setup {

std::string_view default_config_text() noexcept;

}  // namespace varnhold::setup
