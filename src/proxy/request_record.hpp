#pragma once
// What one request of a front door comes to: filled in while it is answered and counted once,
// when its answer ends (a whole answer handed to the transport, a relayed body that ended or
// failed, a client that left) into the Prometheus series, the ledger, the recent rows and the
// daily totals. It also names the request in its log lines. Move-only; the door holds it, and a
// relayed answer takes it over. Used by one task at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/gate.hpp"
#include "ledger/row.hpp"
#include "log/log.hpp"
#include "proxy/observers.hpp"
#include "proxy/plan.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

class CacheCall;

class RequestRecord {
 public:
  // Counts nothing and names nothing (pieces tested on their own).
  RequestRecord() = default;
  // Starts the request's clock now.
  RequestRecord(std::shared_ptr<Observers> observers, std::string request_id, ledger::Api api);
  RequestRecord(RequestRecord&& other) noexcept;  // `other` is left counting nothing
  RequestRecord& operator=(RequestRecord&&) = delete;
  ~RequestRecord();

  // True until it is counted (or moved from).
  bool active() const noexcept { return observers_ != nullptr && !done_; }
  const std::string& request_id() const noexcept { return row_.request_id; }
  ledger::Api api() const noexcept { return row_.api; }

  // The model the client asked for ("" when its request named none).
  void asked_for(std::string model) { row_.model_asked = std::move(model); }
  // The classification the route plan used.
  void classified(std::string_view intent, float confidence);
  // The rule that decided the route (one of plan.hpp's kRule... texts); kept by a moved-from record
  // too, so that the door's caller can name it in the answer's headers.
  void decided_by(std::string_view rule) { rule_ = rule; }
  // The access key the request came under: its name goes into the log lines and the ledger, and
  // the tokens of its answer count against the key's day.
  void admitted_under(std::shared_ptr<auth::Gate> gate, auth::Principal principal) {
    row_.key_name = std::string(principal.name);
    gate_ = std::move(gate);
    principal_ = std::move(principal);
  }
  // A request the classifier sent local that went remote, and why ("down", "busy", "failed").
  void diverted(std::string_view reason) { row_.diverted_reason = std::string(reason); }
  std::string_view rule() const noexcept { return rule_; }
  // Where the request goes: the target, the model it is asked for there, and the upstream's
  // name ("local", an upstreams[] name or "default"). A request counts only once it has one.
  void sent_to(Target target, std::string model, std::string_view upstream);
  // Answered from the response cache: route "cache", nothing sent upstream.
  void served_from_cache(std::string model);
  // The response cache's part in this request (null when the cache does not serve it).
  void cache_with(std::shared_ptr<CacheCall> call) { cache_ = std::move(call); }
  CacheCall* cache() const noexcept { return cache_.get(); }
  void add_tokens(std::uint64_t input, std::uint64_t output, std::uint64_t cached = 0);

  // A failed upstream transfer (cancelled ones are not failures), counted at once under the
  // upstream named by sent_to: connect, timeout, or else body.
  void upstream_failed(const upstream::Error& error);
  // An upstream's answer; a status of 400 or more counts as an upstream error.
  void upstream_answered(unsigned status);
  // A request sent on to another target: a local one to the remote upstream on a context
  // overflow, or a failed upstream's one to the next target of its chain.
  void fell_back();
  // A request sent once more to the same upstream.
  void retried();

  // A relayed answer holds the record: counted as an active stream until it is destroyed.
  void relaying();
  // The first body byte is handed to the transport; only the first call counts.
  void first_byte() {
    if (!first_byte_) first_byte_ = std::chrono::steady_clock::now();
  }

  // Counts the request once; later calls do nothing. `status` is the one the client got with a
  // complete answer; none when it got no complete answer (the client left, the body broke off).
  void finish(std::optional<unsigned> status);
  // INFO "Request cancelled by client (...)", then finish(nullopt).
  void cancelled();
  // A relay the transport dropped before its body ended: the client left, the answer has no
  // body to pull (HEAD, 204, 304), or the connection ended with the body half sent.
  void relay_dropped(bool client_gone, bool body_pulled, unsigned status);

  // The request's part of its log lines; `status` and the time since arrival for lines that end it.
  log::RequestFields fields() const;
  log::RequestFields fields(std::optional<unsigned> status) const;

 private:
  std::shared_ptr<Observers> observers_;
  ledger::Row row_;
  std::chrono::steady_clock::time_point start_{};
  std::optional<std::chrono::steady_clock::time_point> first_byte_;
  bool routed_ = false;  // sent_to was called
  bool relaying_ = false;
  bool done_ = false;
  std::string_view rule_;
  std::shared_ptr<auth::Gate> gate_;
  std::optional<auth::Principal> principal_;
  std::shared_ptr<CacheCall> cache_;
};

}  // namespace varnhold::proxy
