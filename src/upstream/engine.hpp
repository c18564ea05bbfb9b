#pragma once
// What a Transfer handle needs of the loop that runs its transfer: the executor its state
// lives on, and a way to resume or cancel it there. Implemented by the libcurl multi and by
// the plain HTTP/1.1 engine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>

#include "upstream/transfer_state.hpp"

namespace varnhold::upstream::detail {

// How an engine's work is serialised.
enum class Loop {
  Shared,     // the io_context may be run by several threads: the engine keeps a strand
  OneThread,  // one thread runs the io_context, which serialises the engine's work by itself
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Where every member function, callback and state access of the engine runs.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // True on the thread that runs a one-thread engine's loop, where its state may be used
  // directly; always false for a stranded engine.
  bool runs_here() const { return loop_ && loop_->running_in_this_thread(); }

  // Both run on executor() only.
  // Removes the transfer at once; pending and later waits see it cancelled.
  virtual void cancel(const std::shared_ptr<TransferState>& state) = 0;
  // Lets a paused transfer receive again once its reader took chunks.
  virtual void resume(const std::shared_ptr<TransferState>& state) = 0;

 protected:
  Engine(const boost::asio::any_io_executor& executor, Loop loop) {
    const auto* context = executor.target<boost::asio::io_context::executor_type>();
    if (loop == Loop::OneThread && context != nullptr) {
      executor_ = executor;
      loop_ = *context;
    } else {
      executor_ = boost::asio::make_strand(executor);
    }
  }

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::io_context::executor_type> loop_;
};

}  // namespace varnhold::upstream::detail
