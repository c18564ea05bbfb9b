// The Client: hands plain http:// requests to the Beast engine and prepares an easy handle
// for the shared multi for the others.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"
#include "upstream/curl_api.hpp"
#include "upstream/curl_global.hpp"
#include "upstream/curl_multi.hpp"
#include "upstream/http_client.hpp"
#include "upstream/plain_http.hpp"
#include "upstream/request_check.hpp"
#include "upstream/transfer.hpp"
#include "upstream/transfer_state.hpp"

namespace asio = boost::asio;

namespace varnhold::upstream {
namespace {

using detail::curl_api;
using detail::CurlMulti;
using detail::TransferState;

bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* grown = curl_api().slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// Sets up the easy handle of `state` for its method and body with `headers`.
std::expected<void, Error> prepare(CurlMulti& multi, TransferState& state, const Headers& headers,
                                   const Options& options) {
  auto failure = [](const char* what) {
    Error error;
    error.message = what;
    return std::unexpected(std::move(error));
  };
  state.easy = multi.take_easy();
  if (state.easy == nullptr) return failure("Out of memory");

  for (const auto& [name, value] : headers) {
    // "name;" is how libcurl sends a header with an empty value.
    if (!append_header(state.header_list, value.empty() ? name + ";" : name + ": " + value)) {
      return failure("Out of memory");
    }
  }
  // No "Expect: 100-continue" wait on large bodies; no form content type unless asked for.
  if (!append_header(state.header_list, "Expect:")) return failure("Out of memory");
  if (!detail::has_header(headers, "content-type") && !append_header(state.header_list, "Content-Type:")) {
    return failure("Out of memory");
  }

  CURL* easy = state.easy;
  curl_api().easy_setopt(easy, CURLOPT_URL, state.url.c_str());
  curl_api().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (state.method == "GET") {
    curl_api().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (state.method == "HEAD") {
    curl_api().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (state.upload.source) {
    // Pulled as libcurl sends it; chunked over HTTP/1.1 when the size is not known.
    curl_api().easy_setopt(easy, CURLOPT_POST, 1L);
    curl_api().easy_setopt(easy, CURLOPT_READFUNCTION, &detail::on_upload_bytes);
    curl_api().easy_setopt(easy, CURLOPT_READDATA, &state);
    const auto length = state.upload.source->length();
    curl_api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    if (state.method != "POST") curl_api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, state.method.c_str());
  } else {
    curl_api().easy_setopt(easy, CURLOPT_POSTFIELDS, state.body.data());
    curl_api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.body.size()));
    if (state.method != "POST") curl_api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, state.method.c_str());
  }
  curl_api().easy_setopt(easy, CURLOPT_HTTPHEADER, state.header_list);
  curl_api().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_api().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_api().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Chunks are handed on as they come, so a smaller receive buffer than libcurl's 16 KB costs
  // little and keeps a thousand open streams light.
  curl_api().easy_setopt(easy, CURLOPT_BUFFERSIZE, 8L * 1024);
  curl_api().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_api().easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error_buffer);
  curl_api().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::on_body_bytes);
  curl_api().easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_api().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::on_header_line);
  curl_api().easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  // Zero keeps libcurl's meaning: no limit.
  curl_api().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout) {
    curl_api().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(options.connect_timeout->count()));
  }
  if (options.idle_timeout) {
    curl_api().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout->count()));
  }
  if (options.keepalive_idle) {
    curl_api().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_api().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle->count()));
    curl_api().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_idle->count()));
  }
  return {};
}

// The names of the caller's header fields, never their values (which may carry credentials).
void trace_header_names(const Headers& headers) {
  if (!log::enabled(log::Level::Trace)) return;
  std::string names;
  for (const auto& field : headers) {
    if (!names.empty()) names += ", ";
    names += field.first;
  }
  log::trace(log::kServer, "Outgoing headers: {}", names);
}

// Remembers how recent URLs split for the plain engine (a client sends to a few URLs only).
class TargetCache {
 public:
  // Null when libcurl sends to `url`.
  std::shared_ptr<const detail::PlainTarget> find(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (auto it = targets_.find(url); it != targets_.end()) return it->second;
    std::shared_ptr<const detail::PlainTarget> target;
    if (auto split = detail::plain_target(url))
      target = std::make_shared<const detail::PlainTarget>(std::move(*split));
    if (targets_.size() >= kLimit) targets_.clear();
    targets_.emplace(url, target);
    return target;
  }

 private:
  static constexpr std::size_t kLimit = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const detail::PlainTarget>> targets_;
};

// libcurl honours these for http:// URLs; with one set, every transfer goes through it.
bool proxy_configured() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Owns the engines of one pool (shared with the transfers they started) and the settings
// every transfer gets. Plain http:// URLs go to the Beast engine unless a proxy is set,
// everything else through libcurl. With the Beast engine at hand, libcurl (and the TLS library
// behind it, some 2.5 MB once initialised) is only set up for the first transfer that needs it.
class ClientImpl final : public Client {
 public:
  // `multi` is null only when `plain` is not: it is then created on first use.
  ClientImpl(std::shared_ptr<CurlMulti> multi, std::shared_ptr<detail::PlainHttp> plain, Options options,
             asio::any_io_executor executor, detail::Loop loop)
      : multi_(std::move(multi)),
        plain_(std::move(plain)),
        options_(options),
        executor_(std::move(executor)),
        loop_(loop) {}

  std::unique_ptr<Transfer> start(Request request) override {
    auto state = std::make_shared<TransferState>();
    state->url = std::move(request.url);
    state->body = std::move(request.body);
    state->upload.source = std::move(request.body_stream);
    state->method = std::move(request.method);
    if (plain_) {
      if (auto target = targets_.find(state->url)) {
        auto ready = detail::check_headers(request.headers);  // the URL split, so it parses
        if (!ready) {
          state->error = std::move(ready.error());
          state->mark_finished();
        } else {
          trace_header_names(request.headers);
          plain_->start(state, std::move(target), request.headers);
        }
        return std::make_unique<detail::TransferImpl>(plain_, std::move(state));
      }
    }
    request.url = state->url;  // checked in its stored form
    auto ready = detail::check_request(request);
    CurlMulti* multi = ready ? curl() : nullptr;
    if (ready && multi == nullptr) ready = std::unexpected(curl_failure_);
    if (ready) ready = prepare(*multi, *state, request.headers, options_);
    if (!ready) {
      // Never reaches the multi: waits complete with this error.
      state->error = std::move(ready.error());
      state->mark_finished();
      // Without the multi handle (not set up, or not to be), the Beast engine carries the failure.
      if (multi == nullptr && plain_) return std::make_unique<detail::TransferImpl>(plain_, std::move(state));
    } else {
      trace_header_names(request.headers);
      asio::post(multi_->executor(), [multi = multi_, state] { multi->add(state); });
    }
    return std::make_unique<detail::TransferImpl>(multi_, std::move(state));
  }

  std::size_t idle_connections() const override { return plain_ ? plain_->idle_connections() : 0; }

 private:
  // The multi handle, set up on the first call; null when libcurl cannot be initialised.
  CurlMulti* curl() {
    std::call_once(curl_once_, [this] {
      if (multi_) return;
      auto ready = detail::init_curl_once();
      auto multi = ready ? CurlMulti::create(executor_, loop_, options_.idle_timeout)
                         : std::unexpected(std::move(ready.error()));
      if (multi)
        multi_ = std::move(*multi);
      else
        curl_failure_.message = std::move(multi.error());
    });
    return multi_.get();
  }

  std::shared_ptr<CurlMulti> multi_;          // written once, under curl_once_
  std::shared_ptr<detail::PlainHttp> plain_;  // null: libcurl sends everything
  Options options_;
  asio::any_io_executor executor_;
  detail::Loop loop_;
  std::once_flag curl_once_;
  Error curl_failure_;
  TargetCache targets_;
};

}  // namespace

Options shared_options(std::chrono::seconds total_timeout) {
  Options options;
  options.total_timeout = total_timeout;  // zero: no limit, as in libcurl
  options.connect_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(30);
  options.keepalive_idle = std::chrono::seconds(15);
  return options;
}

namespace {

// Picks the shard of the io_context running on this thread, else the next one round-robin.
class ShardedClient final : public Client {
 public:
  struct Shard {
    asio::any_io_executor executor;
    std::shared_ptr<Client> client;
  };
  explicit ShardedClient(std::vector<Shard> shards) : shards_(std::move(shards)) {}

  std::unique_ptr<Transfer> start(Request request) override {
    for (const auto& shard : shards_) {
      const auto* context = shard.executor.target<asio::io_context::executor_type>();
      if (context != nullptr && context->running_in_this_thread())
        return shard.client->start(std::move(request));
    }
    const auto i = next_.fetch_add(1, std::memory_order_relaxed) % shards_.size();
    return shards_[i].client->start(std::move(request));
  }

  std::size_t idle_connections() const override {
    std::size_t total = 0;
    for (const auto& shard : shards_) total += shard.client->idle_connections();
    return total;
  }

 private:
  std::vector<Shard> shards_;
  std::atomic<std::size_t> next_{0};
};

std::expected<std::shared_ptr<Client>, std::string> make_shard(const asio::any_io_executor& executor,
                                                               const Options& options, detail::Loop loop) {
  if (!options.libcurl_only && !proxy_configured()) {
    return std::make_shared<ClientImpl>(nullptr, detail::PlainHttp::create(executor, loop, options), options,
                                        executor, loop);
  }
  if (auto ready = detail::init_curl_once(); !ready) return std::unexpected(ready.error());
  auto multi = CurlMulti::create(executor, loop, options.idle_timeout);
  if (!multi) return std::unexpected(multi.error());
  return std::make_shared<ClientImpl>(std::move(*multi), nullptr, options, executor, loop);
}

}  // namespace

std::expected<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor executor,
                                                                   Options options) {
  return make_shard(executor, options, detail::Loop::Shared);
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(
    std::span<const asio::any_io_executor> executors, Options options) {
  if (executors.empty()) return std::unexpected(std::string("no executor to run the client on"));
  if (executors.size() == 1) return make_shard(executors.front(), options, detail::Loop::OneThread);
  std::vector<ShardedClient::Shard> shards;
  for (const auto& executor : executors) {
    auto shard = make_shard(executor, options, detail::Loop::OneThread);
    if (!shard) return std::unexpected(shard.error());
    shards.push_back({executor, std::move(*shard)});
  }
  return std::make_shared<ShardedClient>(std::move(shards));
}

}  // namespace varnhold::upstream
