#include "upstream/transfer.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "upstream/curl_error.hpp"
#include "upstream/engine.hpp"

namespace asio = boost::asio;

namespace varnhold::upstream::detail {
namespace {

// Waits on the engine's executor until `poll` yields a result, then completes on the waiter's
// executor. `poll` runs on the engine's executor, at the start and after every event; right
// away when the waiter already runs on the engine's one loop thread.
template <class Result, class Poll>
asio::awaitable<Result> wait_for(std::shared_ptr<Engine> engine, std::shared_ptr<TransferState> state,
                                 Poll poll) {
  auto initiate = [engine, state, poll](auto handler) mutable {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto begin = [state, poll = std::move(poll), handler = std::move(handler),
                  work = std::move(work)]() mutable {
      // Parked inside the state itself, so it refers to the state without owning it.
      auto attempt = [raw = state.get(), poll = std::move(poll), handler = std::move(handler),
                      work = std::move(work)]() mutable {
        std::optional<Result> result = poll(*raw);
        if (!result) return false;
        // Woken by the engine's own coroutine: the waiter runs now when it is on this thread
        // (dispatch), which saves a trip through the event loop per chunk. Its own next wait,
        // should it complete at once, is posted, so waiters never nest.
        const bool at_once = raw->wake_inline && raw->notifying;
        raw->notifying = false;
        if (at_once) {
          asio::dispatch(work, asio::append(std::move(handler), std::move(*result)));
        } else {
          asio::post(work, asio::append(std::move(handler), std::move(*result)));
        }
        return true;
      };
      if (!attempt()) state->waiter = std::move(attempt);
    };
    if (engine->runs_here()) {
      begin();
    } else {
      asio::post(engine->executor(), std::move(begin));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate),
                                                                            asio::use_awaitable);
}

// Lets the transfer receive again once the reader took chunks; from a fresh turn of the loop,
// since curl may call the write callback from inside curl_easy_pause.
void resume_if_paused(const std::weak_ptr<Engine>& weak, TransferState& state) {
  if (!state.paused || state.queued >= kQueueLimit) return;
  if (auto engine = weak.lock()) {
    asio::post(engine->executor(), [engine, owned = state.shared_from_this()] { engine->resume(owned); });
  }
}

}  // namespace

TransferImpl::~TransferImpl() {
  // A transfer its engine no longer holds needs no cancelling: its state goes with the last owner.
  if (!state_->detached.load(std::memory_order_acquire)) cancel();
}

asio::awaitable<std::expected<void, Error>> TransferImpl::wait_headers() {
  using Result = std::expected<void, Error>;
  return wait_for<Result>(engine_, state_, [](TransferState& state) -> std::optional<Result> {
    if (state.cancelled) return Result(std::unexpect, cancelled_error());
    if (state.headers_done) return Result();
    if (state.finished) return Result(std::unexpect, state.error.value_or(cancelled_error()));
    return std::nullopt;
  });
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> TransferImpl::next_chunk() {
  using Result = std::expected<std::optional<std::string>, Error>;
  std::weak_ptr<Engine> weak = engine_;
  return wait_for<Result>(engine_, state_, [weak](TransferState& state) -> std::optional<Result> {
    if (state.cancelled) return Result(std::unexpect, cancelled_error());
    if (!state.chunks.empty()) {
      std::string chunk = std::move(state.chunks.front());
      state.chunks.pop_front();
      // An emptied queue starts again at the front of its buffer: otherwise the next chunk,
      // one past the end, would make the queue move its (empty) contents to make room.
      if (state.chunks.empty()) state.chunks.clear();
      state.queued -= chunk.size();
      resume_if_paused(weak, state);
      return Result(std::move(chunk));
    }
    if (state.finished) {
      if (state.error) return Result(std::unexpect, *state.error);
      return Result(std::nullopt);
    }
    return std::nullopt;
  });
}

asio::awaitable<std::expected<std::string, Error>> TransferImpl::read_all() {
  return read_all(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<std::expected<std::string, Error>> TransferImpl::read_all(std::size_t limit) {
  using Result = std::expected<std::string, Error>;
  std::weak_ptr<Engine> weak = engine_;
  // One wait for the whole body: chunks are gathered on the engine's executor as they come.
  return wait_for<Result>(
      engine_, state_,
      [weak, limit, body = std::string()](TransferState& state) mutable -> std::optional<Result> {
        if (state.cancelled) return Result(std::unexpect, cancelled_error());
        for (auto& chunk : state.chunks) {
          if (chunk.size() > limit - body.size()) {
            // Past the limit: nothing more is kept, and the transfer ends from a fresh turn
            // of the loop (this may run inside a libcurl callback).
            state.chunks.clear();
            state.queued = 0;
            if (auto engine = weak.lock()) {
              asio::post(engine->executor(),
                         [engine, owned = state.shared_from_this()] { engine->cancel(owned); });
            }
            return Result(std::unexpect, too_large_error(limit));
          }
          if (body.empty()) {
            body = std::move(chunk);  // a body in one chunk is handed on as it is
          } else {
            body += chunk;
          }
        }
        state.chunks.clear();
        state.queued = 0;
        if (state.finished) {
          if (state.error) return Result(std::unexpect, *state.error);
          return Result(std::move(body));
        }
        resume_if_paused(weak, state);
        return std::nullopt;
      });
}

}  // namespace varnhold::upstream::detail

namespace varnhold::upstream {

asio::awaitable<std::expected<std::string, Error>> Transfer::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    if ((*chunk)->size() > limit - body.size()) {
      cancel();
      co_return std::unexpected(detail::too_large_error(limit));
    }
    body += **chunk;
  }
}

}  // namespace varnhold::upstream

namespace varnhold::upstream::detail {

void TransferImpl::cancel() {
  asio::post(engine_->executor(), [engine = engine_, state = state_] { engine->cancel(state); });
}

}  // namespace varnhold::upstream::detail
