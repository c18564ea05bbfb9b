#pragma once
// The response cache's part in one request. The routes make a CacheCall for a request of a door
// the cache serves (only when the cache is on); the forwarding core consults it once, where the
// target and the model sent are known and before anything is sent; the routes finish it with the
// door's answer: the `x-varnhold-cache` header, and the answer's body recorded as it is relayed so
// that a whole success is stored. Owned by the request (shared with its record); used by the
// request's task only.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/controls.hpp"
#include "cache/in_flight.hpp"
#include "cache/key.hpp"
#include "cache/recorder.hpp"
#include "http/message.hpp"
#include "ledger/row.hpp"

namespace varnhold::proxy {

struct State;
class RequestRecord;

class CacheCall {
 public:
  enum class Result { bypass, miss, hit };

  // Null when the cache is off or the request is not one it serves: the chat, Responses and
  // Messages doors' POSTs, and POST /v1/embeddings. `key_name` is the access key the request came
  // under (empty without one); `request` must outlive the call.
  static std::shared_ptr<CacheCall> for_request(const State& state, ledger::Api api, const http::Request& request,
                                                std::string_view key_name);

  // At the seam: the stored answer when there is one for the request sent to `target` ("local"
  // or the upstream's name) as `model`, else nothing and the request goes on (a miss, whose answer
  // may be stored, or a bypass). Identical requests in flight wait here for the first one's answer.
  // Only the first call of a request consults; later ones answer nothing.
  boost::asio::awaitable<std::optional<http::Response>> consult(RequestRecord& record, std::string_view target,
                                                                std::string_view model);

  // The upstream's answer headers: a `cache-control: no-store` of the server forbids storing.
  void server_headers(const http::Headers& headers);

  // The door's answer: its `x-varnhold-cache` header, and, when it may be stored, its body taken
  // over so that a whole success is stored once relayed.
  void finish(http::Response& response);

  Result result() const noexcept { return result_; }

 private:
  CacheCall(const State& state, cache::Door door, const http::Request& request, std::string credential);

  const State& state_;
  cache::Door door_;
  const http::Request& request_;
  std::string credential_;
  cache::Controls controls_;
  bool stream_ = false;         // the request asks for an event stream
  bool include_usage_ = false;  // chat: stream_options.include_usage
  bool consulted_ = false;
  bool server_no_store_ = false;
  Result result_ = Result::bypass;
  std::optional<cache::Key> key_;
  std::optional<cache::InFlight::Ticket> ticket_;  // the first of identical requests in flight
};

}  // namespace varnhold::proxy
