/*
 * Relays an upstream's streamed answer to the client while metering it. Each pull reads from the
 * transfer, shows the chunk to the tap as received, then passes on the chunk itself, its
 * translation or its filtered form. Usage found by the tap's scanner goes both to the shared
 * statistics and to the stream's own totals. The request's record receives those totals when the
 * stream ends, fails, is cancelled or is destroyed early.
 */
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

// Defaulted here, with the moves, because the header only forward-declares SseUsageScanner and
// unique_ptr needs the complete type to delete it.
SseTap::~SseTap() = default;
SseTap::SseTap(SseTap&&) noexcept = default;
SseTap& SseTap::operator=(SseTap&&) noexcept = default;

void SseTap::on_chunk(std::string_view chunk) {
  bytes_ += chunk.size();
  // Runs once per usage line the chunk completes, possibly not at all. The shared statistics
  // change at once, so tokens seen before a later failure stay counted there.
  scanner_->feed(chunk, [this](const Usage& usage) {
    add_to(usage_.prompt, usage.prompt);
    add_to(usage_.completion, usage.completion);
    stats_->update([&](Stats& s) { s.add_stream_usage(model_, local_, usage.prompt, usage.completion); });
  });
}

void SseTap::on_end(const log::RequestFields& fields) {
  log::info(log::kServer, fields, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
            base::elapsed_seconds(started_), bytes_);
}

void SseTap::on_error(const upstream::Error& error, const log::RequestFields& fields) {
  log::error(log::kServer, fields,
             "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
             model_, base::elapsed_seconds(started_), bytes_, error.connect, error.timeout, upstream::error_chain(error));
  stats_->update([](Stats& s) { s.record_stream_mid_error(); });
}

std::unique_ptr<SseTapStream> SseTapStream::create(std::unique_ptr<upstream::Transfer> inner,
                                                   std::shared_ptr<SharedStats> stats, std::string model,
                                                   bool local, std::shared_ptr<http::ClientGone> gone,
                                                   bool withhold_usage_chunk, RequestRecord record,
                                                   std::unique_ptr<StreamTranslator> translator) {
  // With both a translator and a filter set, next() takes the translator's branches and never
  // feeds the filter.
  SseTap tap(std::move(stats), std::move(model), local);
  auto stream = std::unique_ptr<SseTapStream>(
      new SseTapStream(std::move(inner), std::move(tap), std::move(gone), std::move(record)));
  if (withhold_usage_chunk) stream->filter_ = std::make_unique<UsageChunkFilter>();
  stream->translator_ = std::move(translator);
  return stream;
}

// `inner` must not be null. The status is read from the member because the parameter is already
// moved from, which relies on inner_ being declared before status_.
SseTapStream::SseTapStream(std::unique_ptr<upstream::Transfer> inner, SseTap tap,
                           std::shared_ptr<http::ClientGone> gone, RequestRecord record)
    : record_(std::move(record)),
      inner_(std::move(inner)),
      tap_(std::move(tap)),
      status_(inner_->status()),
      gone_(std::move(gone)) {
  record_.relaying();
  // Runs at once when the client is already gone.
  if (gone_) subscription_ = http::GoneSubscription(gone_, [transfer = inner_.get()] { transfer->cancel(); });
}

SseTapStream::~SseTapStream() {
  // Unsubscribes first, since the callback holds a raw pointer to the transfer.
  subscription_ = http::GoneSubscription();
  if (inner_) inner_->cancel();
  if (record_.active()) {
    record_.add_tokens(tap_.usage().prompt, tap_.usage().completion);
    record_.relay_dropped(gone_ && gone_->gone(), pulled_, status_);
  }
}

// Loops until there is something to hand over: a chunk that yields no output leads to another
// read, not to an empty event.
boost::asio::awaitable<http::BodyEvent> SseTapStream::next() {
  pulled_ = true;
  for (;;) {
    if (closed_) co_return http::BodyEvent::end();
    // Settled one pass after the upstream's end, so that text left in the translator or filter is
    // relayed before the completion is logged.
    if (ended_) {
      record_.add_tokens(tap_.usage().prompt, tap_.usage().completion);
      tap_.on_end(record_.fields(status_));
      record_.finish(status_);
      co_return http::BodyEvent::end();
    }
    // Output the translator still holds goes out before the upstream is read again.
    if (translator_) {
      if (std::string held = translator_->more(); !held.empty()) co_return relay(std::move(held));
    }
    auto result = co_await inner_->next_chunk();
    if (!result) {
      record_.add_tokens(tap_.usage().prompt, tap_.usage().completion);
      // A client that went away leaves no error line and no count, only its cancellation.
      if (result.error().cancelled || (gone_ && gone_->gone())) {
        record_.cancelled();
        co_return http::BodyEvent::error();
      }
      tap_.on_error(result.error(), record_.fields(std::nullopt));
      record_.upstream_failed(result.error());
      record_.finish(std::nullopt);
      if (translator_) {
        // The client hears of the failure in its own protocol, then the body ends.
        closed_ = true;
        if (std::string tail = translator_->fail(result.error().message); !tail.empty())
          co_return http::BodyEvent::chunk(std::move(tail));
        continue;
      }
      co_return http::BodyEvent::error();
    }
    // A result without a chunk is the normal end of the body; failures were handled above.
    if (!result->has_value()) {
      ended_ = true;
      if (translator_) {
        if (std::string rest = translator_->finish(); !rest.empty()) co_return relay(std::move(rest));
        continue;
      }
      if (filter_) {
        // An unfinished last event is relayed as it is.
        if (std::string rest = filter_->finish(); !rest.empty()) co_return relay(std::move(rest));
      }
      continue;
    }
    std::string& chunk = **result;
    // Must come before the chunk is moved on below. It also means that a withheld usage chunk is
    // still counted, and that the byte count is the upstream's, not the client's.
    tap_.on_chunk(chunk);
    if (translator_) {
      std::string translated = translator_->feed(chunk);
      if (!translated.empty()) co_return relay(std::move(translated));
      continue;
    }
    if (!filter_) co_return relay(std::move(chunk));
    std::string relayed = filter_->feed(std::move(chunk));
    if (!relayed.empty()) co_return relay(std::move(relayed));
  }
}

}  // namespace varnhold::proxy
