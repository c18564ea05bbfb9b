#pragma once
// The route table behind the transport: exact paths, the cross-origin layer, the
// chat route's body intake and refusals, and the conversion of errors to answers.

#include "server/cors.hpp"
#include "server/state.hpp"
#include "server/transport/message.hpp"

#include <cstddef>

namespace varnhold::server {

inline constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

// True for application/json and application/*+json (parameters allowed).
bool is_json_media_type(std::string_view content_type);

class Routes final : public transport::Service {
 public:
  explicit Routes(AppState state);

  std::size_t body_limit(const transport::RequestHead& head) const override;
  boost::asio::awaitable<transport::Response> handle(transport::Request request) override;

  const AppState& state() const { return state_; }

 private:
  boost::asio::awaitable<transport::Response> route(transport::Request& request);
  boost::asio::awaitable<transport::Response> chat(transport::Request& request);

  AppState state_;
  CorsPolicy cors_;
};

}  // namespace varnhold::server
