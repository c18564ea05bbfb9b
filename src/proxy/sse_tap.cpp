#include "proxy/sse_tap.hpp"

#include <utility>

#include "base/clock.hpp"
#include "log/log.hpp"
#include "proxy/sse_scanner.hpp"

namespace varnhold::proxy {

SseTap::SseTap(std::shared_ptr<SharedStats> stats, std::string model, bool local)
    : stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      started_(std::chrono::steady_clock::now()),
      scanner_(std::make_unique<SseUsageScanner>()) {}

SseTap::~SseTap() = default;
SseTap::SseTap(SseTap&&) noexcept = default;
SseTap& SseTap::operator=(SseTap&&) noexcept = default;

void SseTap::on_chunk(std::string_view chunk) {
  bytes_ += chunk.size();
  scanner_->feed(chunk, [this](const Usage& usage) {
    stats_->update([&](Stats& s) { s.add_stream_usage(model_, local_, usage.prompt, usage.completion); });
  });
}

void SseTap::on_end() {
  log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, base::elapsed_seconds(started_),
            bytes_);
}

void SseTap::on_error(const upstream::Error& error) {
  log::error(log::kServer,
             "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
             model_, base::elapsed_seconds(started_), bytes_, error.connect, error.timeout, upstream::error_chain(error));
  stats_->update([](Stats& s) { s.record_stream_mid_error(); });
}

std::unique_ptr<SseTapStream> SseTapStream::create(std::unique_ptr<upstream::Transfer> inner,
                                                   std::shared_ptr<SharedStats> stats, std::string model,
                                                   bool local, std::shared_ptr<http::ClientGone> gone,
                                                   bool withhold_usage_chunk) {
  SseTap tap(std::move(stats), std::move(model), local);
  auto stream = std::unique_ptr<SseTapStream>(new SseTapStream(std::move(inner), std::move(tap), std::move(gone)));
  if (withhold_usage_chunk) stream->filter_ = std::make_unique<UsageChunkFilter>();
  return stream;
}

SseTapStream::SseTapStream(std::unique_ptr<upstream::Transfer> inner, SseTap tap,
                           std::shared_ptr<http::ClientGone> gone)
    : inner_(std::move(inner)),
      tap_(std::move(tap)),
      gone_(std::move(gone)) {
  // Runs at once when the client is already gone.
  if (gone_) subscription_ = http::GoneSubscription(gone_, [transfer = inner_.get()] { transfer->cancel(); });
}

SseTapStream::~SseTapStream() {
  subscription_ = http::GoneSubscription();
  if (inner_) inner_->cancel();
}

boost::asio::awaitable<http::BodyEvent> SseTapStream::next() {
  for (;;) {
    if (ended_) {
      tap_.on_end();
      co_return http::BodyEvent::end();
    }
    auto result = co_await inner_->next_chunk();
    if (!result) {
      // A client that went away leaves no error line and no count.
      if (result.error().cancelled || (gone_ && gone_->gone())) co_return http::BodyEvent::error();
      tap_.on_error(result.error());
      co_return http::BodyEvent::error();
    }
    if (!result->has_value()) {
      ended_ = true;
      if (filter_) {
        // An unfinished last event is relayed as it is.
        if (std::string rest = filter_->finish(); !rest.empty()) co_return http::BodyEvent::chunk(std::move(rest));
      }
      continue;
    }
    std::string& chunk = **result;
    tap_.on_chunk(chunk);
    if (!filter_) co_return http::BodyEvent::chunk(std::move(chunk));
    std::string relayed = filter_->feed(std::move(chunk));
    if (!relayed.empty()) co_return http::BodyEvent::chunk(std::move(relayed));
  }
}

}  // namespace varnhold::proxy
