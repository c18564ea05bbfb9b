#include "upstream/transfer.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "upstream/curl_error.hpp"
#include "upstream/engine.hpp"

namespace asio = boost::asio;

namespace varnhold::upstream::detail {
namespace {

// Whether `handler` resumes on the io_context that runs on this thread, without a strand.
template <class Handler>
bool resumes_on_this_loop(const Handler& handler) {
  const auto executor = asio::get_associated_executor(handler);
  const auto* loop = executor.template target<asio::io_context::executor_type>();
  return loop != nullptr && loop->running_in_this_thread();
}

// A wait of a coroutine on the engine's own loop thread, for an engine that notifies only from
// its own coroutines (wake_inline). While the waiter is parked, the engine's coroutine is
// outstanding work of the loop, so the wait needs no work guard of its own; and when that
// coroutine's notify() finds the result, the waiter is resumed right there, which saves a trip
// through the event loop per chunk as well as the type-erased dispatch. A result that is there
// at once is posted, so waiters never nest.
template <class Result, class Poll, class Handler>
void wait_here(TransferState& state, Poll poll, Handler handler) {
  auto attempt = [raw = &state, poll = std::move(poll), handler = std::move(handler)]() mutable {
    std::optional<Result> result = poll(*raw);
    if (!result) return false;
    if (raw->notifying) {
      raw->notifying = false;
      std::move(handler)(std::move(*result));
    } else {
      asio::post(asio::append(std::move(handler), std::move(*result)));
    }
    return true;
  };
  if (!attempt()) state.waiter = std::move(attempt);
}

// Waits on the engine's executor until `poll` yields a result, then completes on the waiter's
// executor. `poll` runs on the engine's executor, at the start and after every event; right
// away when the waiter already runs on the engine's one loop thread.
template <class Result, class Poll>
asio::awaitable<Result> wait_for(std::shared_ptr<Engine> engine, std::shared_ptr<TransferState> state,
                                 Poll poll) {
  auto initiate = [engine, state, poll](auto handler) mutable {
    if (state->wake_inline && engine->runs_here() && resumes_on_this_loop(handler)) {
      wait_here<Result>(*state, std::move(poll), std::move(handler));
      return;
    }
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto begin = [state, poll = std::move(poll), handler = std::move(handler),
                  work = std::move(work)]() mutable {
      // Parked inside the state itself, so it refers to the state without owning it.
      auto attempt = [raw = state.get(), poll = std::move(poll), handler = std::move(handler),
                      work = std::move(work)]() mutable {
        std::optional<Result> result = poll(*raw);
        if (!result) return false;
        asio::post(work, asio::append(std::move(handler), std::move(*result)));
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

// The next queued chunk, the end or the failure; nothing (and nothing taken) while none is there.
// On the engine's executor.
struct NextChunk {
  std::weak_ptr<Engine> weak;

  std::optional<std::expected<std::optional<std::string>, Error>> operator()(TransferState& state) const {
    using Result = std::expected<std::optional<std::string>, Error>;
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
  }
};

// Gathers the queued chunks into one body of at most `limit` bytes, on the engine's executor;
// the result once the transfer ended, failed or passed the limit.
struct GatherBody {
  std::weak_ptr<Engine> weak;
  std::size_t limit;
  std::string body{};

  std::optional<std::expected<std::string, Error>> operator()(TransferState& state) {
    using Result = std::expected<std::string, Error>;
    if (state.cancelled) return Result(std::unexpect, cancelled_error());
    for (auto& chunk : state.chunks) {
      if (chunk.size() > limit - body.size()) {
        // Past the limit: nothing more is kept, and the transfer ends from a fresh turn
        // of the loop (this may run inside a libcurl callback).
        state.chunks.clear();
        state.queued = 0;
        if (auto engine = weak.lock()) {
          asio::post(engine->executor(), [engine, owned = state.shared_from_this()] { engine->cancel(owned); });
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
  }
};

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
  return wait_for<std::expected<std::optional<std::string>, Error>>(engine_, state_, NextChunk{engine_});
}

std::optional<std::expected<std::optional<std::string>, Error>> TransferImpl::ready_chunk() {
  if (!engine_->runs_here()) return std::nullopt;
  return NextChunk{engine_}(*state_);
}

asio::awaitable<std::expected<std::string, Error>> TransferImpl::read_all() {
  return read_all(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<std::expected<std::string, Error>> TransferImpl::read_all(std::size_t limit) {
  // One wait for the whole body: chunks are gathered on the engine's executor as they come.
  return wait_for<std::expected<std::string, Error>>(engine_, state_, GatherBody{engine_, limit});
}

std::optional<std::expected<std::string, Error>> TransferImpl::finished_body(std::size_t limit) {
  // Once finished, gathering always gives a result, so nothing is taken without one.
  if (!state_->finished || !engine_->runs_here()) return std::nullopt;
  return GatherBody{engine_, limit}(*state_);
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
