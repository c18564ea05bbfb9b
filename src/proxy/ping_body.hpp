#pragma once
// A streamed body that sends a keep-alive event while its source is silent: when the source has
// no chunk ready after `interval`, the ping goes out and the same pull goes on waiting. The
// source's pull is never cancelled, so no bytes are lost; it runs on the caller's executor and
// keeps the source alive until it returns, so the body may be dropped at any point.

#include <chrono>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace varnhold::proxy {

std::unique_ptr<http::BodySource> with_pings(std::unique_ptr<http::BodySource> source, std::string ping,
                                             std::chrono::milliseconds interval);

}  // namespace varnhold::proxy
