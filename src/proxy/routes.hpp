#pragma once
// The route table behind the transport: exact paths to the front doors and the service's
// own documents, the cross-origin layer, and the last-resort answer to a handler's fault.

#include <cstddef>

#include "http/cors.hpp"
#include "http/message.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

class Routes final : public http::Service {
 public:
  explicit Routes(State state);

  std::size_t body_limit(const http::RequestHead& head) const override;
  boost::asio::awaitable<http::Response> handle(http::Request request) override;

  const State& state() const { return state_; }

 private:
  boost::asio::awaitable<http::Response> route(http::Request& request);

  State state_;
  http::CorsPolicy cors_;
};

}  // namespace varnhold::proxy
