#pragma once
// Hides credentials that a URL carries in its user information, for log lines and "/stats".

#include <string>
#include <string_view>

namespace varnhold::proxy {

// "https://user:secret@host/v1" -> "https://***@host/v1"; URLs without user information unchanged.
std::string redact_url(std::string_view url);

}  // namespace varnhold::proxy
