#pragma once
// A transfer to the local model server that holds its place among the requests in flight
// (llm.max_concurrent) until it is destroyed: a relayed answer keeps the place until its last
// byte. Everything else is the wrapped transfer's.

#include <memory>
#include <utility>

#include "health/local_health.hpp"
#include "upstream/http_client.hpp"

namespace varnhold::proxy {

class LeasedTransfer final : public upstream::Transfer {
 public:
  LeasedTransfer(std::unique_ptr<upstream::Transfer> inner, health::LocalHealth::Lease lease)
      : lease_(std::move(lease)), inner_(std::move(inner)) {}

  boost::asio::awaitable<std::expected<void, upstream::Error>> wait_headers() override {
    return inner_->wait_headers();
  }
  unsigned status() const override { return inner_->status(); }
  const upstream::Headers& headers() const override { return inner_->headers(); }
  boost::asio::awaitable<std::expected<std::optional<std::string>, upstream::Error>> next_chunk() override {
    return inner_->next_chunk();
  }
  std::optional<std::expected<std::optional<std::string>, upstream::Error>> ready_chunk() override {
    return inner_->ready_chunk();
  }
  boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_all() override { return inner_->read_all(); }
  boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_all(std::size_t limit) override {
    return inner_->read_all(limit);
  }
  std::optional<std::expected<std::string, upstream::Error>> finished_body(std::size_t limit) override {
    return inner_->finished_body(limit);
  }
  void cancel() override { inner_->cancel(); }
  std::size_t queued_peak() const override { return inner_->queued_peak(); }

 private:
  health::LocalHealth::Lease lease_;  // destroyed after inner_: the place is free once the transfer ends
  std::unique_ptr<upstream::Transfer> inner_;
};

}  // namespace varnhold::proxy
