#pragma once
// The Transfer handed to callers: a handle on a TransferState that lives on its
// engine's executor. Waits are started there and complete on the waiting
// coroutine's own executor. Destroying the handle cancels the transfer.

#include <memory>

#include "upstream/engine.hpp"
#include "upstream/http_client.hpp"
#include "upstream/transfer_state.hpp"

namespace varnhold::upstream::detail {

class TransferImpl final : public Transfer {
 public:
  TransferImpl(std::shared_ptr<Engine> engine, std::shared_ptr<TransferState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  ~TransferImpl() override;

  boost::asio::awaitable<std::expected<void, Error>> wait_headers() override;
  unsigned status() const override { return state_->status; }
  const Headers& headers() const override { return state_->headers; }
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk() override;
  std::optional<std::expected<std::optional<std::string>, Error>> ready_chunk() override;
  boost::asio::awaitable<std::expected<std::string, Error>> read_all() override;
  boost::asio::awaitable<std::expected<std::string, Error>> read_all(std::size_t limit) override;
  std::optional<std::expected<std::string, Error>> finished_body(std::size_t limit) override;
  void cancel() override;
  std::size_t queued_peak() const override { return state_->peak.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<TransferState> state_;
};

}  // namespace varnhold::upstream::detail
