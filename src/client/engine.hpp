#pragma once
// What a Transfer handle needs of the loop that runs its transfer: the strand its state
// lives on, and a way to resume or cancel it there. Implemented by the libcurl multi and by
// the plain HTTP/1.1 engine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "client/transfer_state.hpp"

namespace varnhold::client::detail {

class Engine {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  virtual ~Engine() = default;

  virtual const Strand& strand() const = 0;
  // Both run on strand() only.
  // Removes the transfer at once; pending and later waits see it cancelled.
  virtual void cancel(const std::shared_ptr<TransferState>& state) = 0;
  // Lets a paused transfer receive again once its reader took chunks.
  virtual void resume(const std::shared_ptr<TransferState>& state) = 0;
};

}  // namespace varnhold::client::detail
