#pragma once
// The route table behind the transport: exact paths to the front doors, the service's own
// documents and the observability endpoints (/stats, /metrics, the dashboard: loopback peers
// and server.observability_allow only), the cross-origin layer, the request id every answer
// carries, and the last-resort answer to a handler's fault.

#include <cstddef>
#include <string>
#include <vector>

#include "auth/refusal_log.hpp"
#include "http/cors.hpp"
#include "http/message.hpp"
#include "ledger/row.hpp"
#include "observe/cidr.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"

namespace varnhold::proxy {

class Routes final : public http::Service {
 public:
  explicit Routes(State state);

  std::size_t body_limit(const http::RequestHead& head) const override;
  bool streams_body(const http::RequestHead& head) const override;
  boost::asio::awaitable<http::Response> handle(http::Request request) override;
  void connections_changed(int delta) override;

  const State& state() const { return state_; }

 private:
  using Door = boost::asio::awaitable<http::Response> (*)(const State&, http::Request&, RequestRecord&);

  boost::asio::awaitable<http::Response> route(http::Request& request, const std::string& request_id);
  // Under auth.mode: keys, the key the request came with, its credential headers removed, or the
  // refusal to answer with.
  std::expected<auth::Principal, http::Response> admit(http::Request& request, std::string_view path);
  // Runs a front door with a new record of the request, and counts a whole answer.
  boost::asio::awaitable<http::Response> through(Door door, ledger::Api api, http::Request& request,
                                                 const std::string& request_id,
                                                 std::optional<auth::Principal> principal);
  boost::asio::awaitable<http::Response> observability(const http::Request& request, std::string_view path);
  boost::asio::awaitable<http::Response> dashboard(std::string_view path, std::string target);

  State state_;
  http::CorsPolicy cors_;
  std::vector<observe::Cidr> observability_allow_;
  auth::RefusalLog key_refusals_;  // one WARN line per 10 s for requests refused for their key
};

}  // namespace varnhold::proxy
