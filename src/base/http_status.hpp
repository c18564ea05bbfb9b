#pragma once
// Reason phrases from a fixed table, so a phrase sent or logged never comes from a peer.

#include <string_view>

namespace varnhold::base {

// The registered reason phrase of `status` ("Content Too Large" for 413); empty when it has none.
std::string_view reason_phrase(unsigned status);

}  // namespace varnhold::base
