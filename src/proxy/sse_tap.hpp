#pragma once
// The tap on a streamed chat answer: passes every chunk of the upstream's body on
// unchanged while counting its bytes, recording the token usage found in its
// "data:" lines, and logging once when the stream ends or fails in the middle. The
// request's record is filled and counted when the relay ends, fails or is dropped.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"
#include "proxy/request_record.hpp"
#include "proxy/stats.hpp"
#include "proxy/translator.hpp"
#include "proxy/usage.hpp"
#include "proxy/usage_chunk_filter.hpp"
#include "http/message.hpp"

namespace varnhold::proxy {

class SseUsageScanner;

// Measures one streamed answer: owns its line buffer and model name, shares the
// statistics. No I/O; used by one task at a time.
class SseTap {
 public:
  // Starts the elapsed time now, when the answer's headers have arrived.
  SseTap(std::shared_ptr<SharedStats> stats, std::string model, bool local);
  ~SseTap();
  SseTap(SseTap&&) noexcept;
  SseTap& operator=(SseTap&&) noexcept;

  // Counts the chunk and records every usage event it completes.
  void on_chunk(std::string_view chunk);
  // INFO "Stream complete (...)". A last line without line feed is not scanned.
  void on_end(const log::RequestFields& fields = {});
  // ERROR "Stream mid-response disconnect (...)" and one more stream_mid_errors.
  void on_error(const upstream::Error& error, const log::RequestFields& fields = {});

  std::uint64_t bytes() const { return bytes_; }
  // The tokens of every usage event so far.
  const Usage& usage() const { return usage_; }

 private:
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  bool local_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bytes_ = 0;
  Usage usage_;
  std::unique_ptr<SseUsageScanner> scanner_;
};

// The streamed body of a chat answer: pulls the upstream transfer and hands each
// chunk to the transport through the tap. Owns the transfer; the transport owns the
// stream and may destroy it between pulls (client gone), which cancels the transfer
// and logs and records nothing but the request's cancellation. While it lives, the
// client's departure cancels the transfer (on the connection's thread, like every other
// upstream wait of the request).
class SseTapStream final : public http::BodySource {
 public:
  // `inner` has received its status and headers; `gone` may be null. With `withhold_usage_chunk`
  // the usage-only chunk is counted but not relayed (the client did not ask for it). `record`
  // is counted with the upstream's status when the body ends, and as no answer otherwise.
  // With `translator` the client gets its translation of the chunks (the tap still reads the
  // chunks as received), and a stream that breaks off ends with the translator's report of it.
  static std::unique_ptr<SseTapStream> create(std::unique_ptr<upstream::Transfer> inner,
                                              std::shared_ptr<SharedStats> stats, std::string model,
                                              bool local, std::shared_ptr<http::ClientGone> gone,
                                              bool withhold_usage_chunk = false, RequestRecord record = {},
                                              std::unique_ptr<StreamTranslator> translator = nullptr);
  ~SseTapStream() override;

  boost::asio::awaitable<http::BodyEvent> next() override;

  std::uint64_t bytes() const { return tap_.bytes(); }

 private:
  SseTapStream(std::unique_ptr<upstream::Transfer> inner, SseTap tap,
               std::shared_ptr<http::ClientGone> gone, RequestRecord record);

  // A chunk for the transport; the first one stamps the record's first byte.
  http::BodyEvent relay(std::string chunk) {
    record_.first_byte();
    return http::BodyEvent::chunk(std::move(chunk));
  }

  RequestRecord record_;  // counted once: when the relay ends, fails or is dropped
  std::unique_ptr<upstream::Transfer> inner_;
  SseTap tap_;
  std::unique_ptr<UsageChunkFilter> filter_;  // set when the usage-only chunk is withheld
  std::unique_ptr<StreamTranslator> translator_;
  unsigned status_;                            // the upstream's, which the client got
  bool pulled_ = false;                        // the transport asked for the body
  bool ended_ = false;                         // the upstream's body ended; End is next
  bool closed_ = false;                        // counted already; End is next
  std::shared_ptr<http::ClientGone> gone_;
  http::GoneSubscription subscription_;
};

}  // namespace varnhold::proxy
