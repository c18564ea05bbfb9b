/*
 * Answers a request from the response cache when it can, and otherwise arranges for the answer it
 * gets to be stored. A CacheCall carries the state of one request: consult makes the key, looks it
 * up and joins the identical requests in flight, and finish later uses that key and ticket to file
 * the answer. A body already in memory is stored inside finish; a streamed one is wrapped in a
 * RecordingBody, which stores it when its end is read. Between the two calls server_headers can
 * only forbid storing.
 */
#include "proxy/cache_step.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <variant>

#include "cache/replay.hpp"
#include "cache/store.hpp"
#include "proxy/request_record.hpp"
#include "proxy/state.hpp"
#include "proxy/usage_scanner.hpp"

namespace varnhold::proxy {
namespace {

constexpr std::string_view kHeader = "x-varnhold-cache";
// Compared with a whole Data event byte for byte, so a ping that is spelled differently or arrives
// joined to other data is recorded as part of the answer.
constexpr std::string_view kMessagesPing = "event: ping\ndata: {\"type\":\"ping\"}\n\n";

// Without a '?' the find gives npos and the whole target is kept; "/v1/messages?beta=true" gives
// "/v1/messages".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view door_name(cache::Door door) {
  switch (door) {
    case cache::Door::chat: return "chat";
    case cache::Door::responses: return "responses";
    case cache::Door::messages: return "messages";
    case cache::Door::embeddings: return "embeddings";
  }
  return "";
}

std::string_view result_name(CacheCall::Result result) {
  switch (result) {
    case CacheCall::Result::hit: return "hit";
    case CacheCall::Result::miss: return "miss";
    case CacheCall::Result::bypass: return "bypass";
  }
  return "";
}

std::optional<cache::Door> door_for(ledger::Api api, const http::Request& request) {
  // The key is made from the body and the constructor parses it, so the request has to be held
  // whole in memory; one that is too large or still a stream is left out.
  if (request.head.method != "POST" || request.body_too_large || request.body_stream) return std::nullopt;
  const std::string_view path = path_of(request.head.target);
  switch (api) {
    case ledger::Api::chat: return cache::Door::chat;
    case ledger::Api::responses: return cache::Door::responses;
    case ledger::Api::messages:
      if (path == "/v1/messages") return cache::Door::messages;
      return std::nullopt;  // token counts are answered here already
    case ledger::Api::forward:
      if (path == "/v1/embeddings") return cache::Door::embeddings;
      return std::nullopt;
  }
  return std::nullopt;
}

// Every value of header `name`, joined with ", ".
std::string joined(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (n != name) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool is_event_stream(std::string_view content_type) {
  // Parameters are cut off first, so "text/event-stream; charset=utf-8" counts. The comparison is
  // case-sensitive.
  return content_type.substr(0, content_type.find(';')).starts_with("text/event-stream");
}

// The answer to replay: the stored entry, or, for chat, the other kind converted.
std::optional<cache::Entry> as_wanted(const cache::Entry& entry, cache::Door door, bool stream, bool include_usage) {
  if (door == cache::Door::chat) return cache::chat_entry_as(entry, stream, include_usage);
  // Outside chat nothing is converted: an entry of the other kind counts as not found, and the
  // request goes on.
  if (entry.stream != stream) return std::nullopt;
  return entry;
}

http::Response replay(const cache::Entry& entry) {
  http::Response response;
  response.status = entry.status;
  response.headers.emplace_back("content-type", entry.content_type);
  response.headers.emplace_back("age", std::to_string(cache::age_seconds(entry)));
  response.body = entry.body;
  return response;
}

// A whole success of `bytes`, stored, and handed to the requests waiting for it.
struct Pending {
  // Holds its own share of the store and copies of the key and ttl, so a body still being relayed
  // needs nothing from the CacheCall that made it.
  std::shared_ptr<cache::Store> store;
  cache::Key key;
  // Set only for the request that leads its key; one that went on alone stores without waking
  // anybody.
  std::optional<cache::InFlight::Ticket> ticket;
  unsigned status = 200;
  std::string content_type;
  bool stream = false;
  std::optional<std::chrono::seconds> ttl;

  void store_bytes(std::string bytes) {
    cache::Entry entry;
    entry.status = status;
    entry.content_type = content_type;
    entry.stream = stream;
    entry.stored_at = std::chrono::system_clock::now();
    entry.ttl = ttl.value_or(std::chrono::seconds(0));
    // The usage is read before the bytes are moved into the entry. A count the scanner did not
    // find is stored as 0.
    UsageScanner scanner(stream);
    scanner.feed(bytes);
    entry.input_tokens = scanner.usage().input.value_or(0);
    entry.output_tokens = scanner.usage().output.value_or(0);
    entry.body = std::move(bytes);
    // The store gets the entry before the waiting requests do, and the order matters: finish moves
    // the entry away, so a later put would file an emptied one.
    store->put(key, entry);
    if (ticket) ticket->finish(std::move(entry));
  }
};

// A relayed answer's body as the client gets it, recorded on the way and stored when it ends
// normally; a body that fails or is dropped stores nothing.
class RecordingBody final : public http::BodySource {
 public:
  RecordingBody(std::unique_ptr<http::BodySource> inner, cache::Recorder recorder, Pending pending, bool skip_pings)
      : inner_(std::move(inner)), recorder_(std::move(recorder)), pending_(std::move(pending)), skip_pings_(skip_pings) {}

  std::optional<std::uint64_t> length() const override { return inner_->length(); }

  boost::asio::awaitable<http::BodyEvent> next() override {
    http::BodyEvent event = co_await inner_->next();
    // Once the outcome is settled, pending_ is empty and events pass straight through, so an
    // answer is stored at most once.
    if (!pending_) co_return event;
    switch (event.kind) {
      case http::BodyEvent::Kind::Data:
        // The door's own keep-alive events are not part of the answer.
        if (!(skip_pings_ && event.data == kMessagesPing)) recorder_.add(event.data);
        break;
      case http::BodyEvent::Kind::End:
        // When the recorder has no bytes to give, nothing is stored. The reset that follows drops
        // the ticket in either case, as it does after an error.
        if (auto bytes = recorder_.take()) pending_->store_bytes(std::move(*bytes));
        pending_.reset();
        break;
      case http::BodyEvent::Kind::Error:
        pending_.reset();
        break;
    }
    co_return event;
  }

 private:
  std::unique_ptr<http::BodySource> inner_;
  cache::Recorder recorder_;
  std::optional<Pending> pending_;
  bool skip_pings_;
};

}  // namespace

CacheCall::CacheCall(const State& state, cache::Door door, const http::Request& request, std::string credential)
    : state_(state), door_(door), request_(request), credential_(std::move(credential)) {
  const auto& headers = request.head.headers;
  controls_ = cache::read_controls(joined(headers, "cache-control"),
                                   http::find_header(headers, "x-varnhold-cache-ttl").value_or(""));
  rapidjson::Document doc;
  doc.Parse(request.body.data(), request.body.size());
  // A body that is not a JSON object leaves both flags false; it is not refused here. Members of
  // the wrong type, such as "stream": 1, are ignored in the same way.
  if (doc.HasParseError() || !doc.IsObject()) return;
  if (const auto s = doc.FindMember("stream"); s != doc.MemberEnd() && s->value.IsBool()) stream_ = s->value.GetBool();
  if (const auto o = doc.FindMember("stream_options"); o != doc.MemberEnd() && o->value.IsObject()) {
    const auto u = o->value.FindMember("include_usage");
    include_usage_ = u != o->value.MemberEnd() && u->value.IsBool() && u->value.GetBool();
  }
}

std::shared_ptr<CacheCall> CacheCall::for_request(const State& state, ledger::Api api, const http::Request& request,
                                                  std::string_view key_name) {
  if (!state.cache) return nullptr;
  const auto door = door_for(api, request);
  if (!door) return nullptr;
  // Users with different keys never share entries: the key's name under access keys (which
  // removed the credential headers), else the credential the client sent.
  std::string credential;
  if (!key_name.empty()) {
    credential = "varnhold-key:" + std::string(key_name);
  } else if (auto auth = http::find_header(request.head.headers, "authorization")) {
    credential = *auth;
  } else if (auto key = http::find_header(request.head.headers, "x-api-key")) {
    credential = *key;
  }
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<CacheCall>(new CacheCall(state, *door, request, std::move(credential)));
}

boost::asio::awaitable<std::optional<http::Response>> CacheCall::consult(RequestRecord& record,
                                                                        std::string_view target,
                                                                        std::string_view model) {
  // A second call in the same request returns at once and leaves the key, ticket and result of the
  // first call as they were.
  if (consulted_) co_return std::nullopt;
  consulted_ = true;
  cache::Counters& counters = state_.cache->counters();
  const auto& headers = request_.head.headers;
  cache::KeyParts parts{door_name(door_), target, model, credential_, request_.body, {}};
  if (door_ == cache::Door::messages) {
    // A missing header enters the key as an empty value, so leaving it out and sending it empty
    // count as the same request.
    parts.extra_headers.emplace_back("anthropic-version", http::find_header(headers, "anthropic-version").value_or(""));
    parts.extra_headers.emplace_back("anthropic-beta", http::find_header(headers, "anthropic-beta").value_or(""));
  }
  key_ = cache::make_key(parts);
  // result_ is still bypass here. When only the lookup is switched off, key_ stays set, so finish
  // may still store the fresh answer.
  if (!key_ || !controls_.lookup) {
    counters.bypass();
    co_return std::nullopt;
  }

  const auto hit = [&](const cache::Entry& entry) {
    result_ = Result::hit;
    counters.hit(entry);
    record.served_from_cache(std::string(model));
    return replay(entry);
  };
  const cache::Lookup want{stream_, door_ == cache::Door::chat, controls_.max_age};
  if (auto stored = state_.cache->lookup(*key_, want)) {
    // A stored entry that cannot be given in the wanted form is no hit; the request then joins
    // those in flight like any other.
    if (auto served = as_wanted(*stored, door_, stream_, include_usage_)) co_return hit(*served);
  }

  // One request per key goes on; identical ones wait for its answer, or go on alone when it
  // fails, stores nothing or takes longer than an upstream may.
  const auto timeout = std::chrono::seconds(
      std::clamp<std::uint64_t>(state_.config.server.upstream_timeout_secs, 1, 24 * 3600));
  auto role = co_await state_.cache_in_flight->join(*key_, timeout);
  if (auto* leader = std::get_if<cache::InFlight::Leader>(&role)) {
    // Kept in the member until finish takes it, because the others wait for as long as the ticket
    // is held.
    ticket_.emplace(std::move(leader->ticket));
  } else if (const auto& entry = std::get<cache::InFlight::Follower>(role).entry) {
    // A follower with no entry, or with one it cannot use, falls through to a miss without a
    // ticket.
    if (auto served = as_wanted(*entry, door_, stream_, include_usage_)) co_return hit(*served);
  }
  result_ = Result::miss;
  counters.miss();
  co_return std::nullopt;
}

// The flag is only ever set, so one no-store is enough, whether it came in the upstream's headers
// or in the door's own answer, which finish passes through here as well.
void CacheCall::server_headers(const http::Headers& headers) {
  if (cache::says_no_store(joined(headers, "cache-control"))) server_no_store_ = true;
}

void CacheCall::finish(http::Response& response) {
  // Reached when the door answered before the forwarding core consulted, for example with a
  // refusal; it is counted as a bypass, the value result_ starts with.
  if (!consulted_) {
    consulted_ = true;
    state_.cache->counters().bypass();
  }
  response.headers.emplace_back(kHeader, std::string(result_name(result_)));
  // Requests waiting for this one learn at once when it stores nothing.
  std::optional<cache::InFlight::Ticket> ticket;
  // Moving out of an optional leaves it engaged, hence the reset. From here the ticket is a local,
  // so each early return below releases the waiting requests.
  if (ticket_) {
    ticket.emplace(std::move(*ticket_));
    ticket_.reset();
  }
  // A hit came out of the cache and is not stored again; without a key there is nothing to file
  // the answer under.
  if (result_ == Result::hit || !key_) return;
  server_headers(response.headers);
  if (server_no_store_ || !cache::may_store(controls_, response.status, {})) return;

  Pending pending{state_.cache, *key_, std::move(ticket), response.status,
                  std::string(http::find_header(response.headers, "content-type").value_or("application/json")),
                  false, controls_.ttl};
  // Taken from the answer, not from the request's stream flag: a request for a stream that is
  // answered with plain JSON is recorded as plain JSON.
  pending.stream = is_event_stream(pending.content_type);
  cache::Recorder recorder(door_, pending.stream, state_.cache->limits().max_entry_bytes);
  if (!response.stream) {
    recorder.add(response.body);
    if (auto bytes = recorder.take()) pending.store_bytes(std::move(*bytes));
    return;
  }
  // The response now owns the recorder and the ticket, so storing waits until the client's side
  // has read the body to its end. Pings are left out for the Messages door alone.
  response.stream = std::make_unique<RecordingBody>(std::move(response.stream), std::move(recorder),
                                                    std::move(pending), door_ == cache::Door::messages);
}

}  // namespace varnhold::proxy
