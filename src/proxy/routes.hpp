#pragma once
// The route table behind the transport: exact paths, the cross-origin layer, the
// chat route's body intake and refusals, and the conversion of errors to answers.

#include "http/cors.hpp"
#include "proxy/state.hpp"
#include "http/message.hpp"

#include <cstddef>

namespace varnhold::proxy {

inline constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

// True for application/json and application/*+json (parameters allowed).
bool is_json_media_type(std::string_view content_type);

class Routes final : public http::Service {
 public:
  explicit Routes(State state);

  std::size_t body_limit(const http::RequestHead& head) const override;
  boost::asio::awaitable<http::Response> handle(http::Request request) override;

  const State& state() const { return state_; }

 private:
  boost::asio::awaitable<http::Response> route(http::Request& request);
  boost::asio::awaitable<http::Response> chat(http::Request& request);

  State state_;
  http::CorsPolicy cors_;
};

}  // namespace varnhold::proxy
