#pragma once
// One transfer's state, shared by its Transfer handle and the engine running it. Owns
// the easy handle (libcurl transfers), the request bytes and the body chunks received.
// Every field is touched on the engine's executor only, except the atomics.

#include <curl/curl.h>

#include <atomic>
#include <boost/container/devector.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "upstream/http_client.hpp"

namespace varnhold::upstream::detail {

// The I/O side of a transfer whose engine runs it itself.
class TransferIo {
 public:
  virtual ~TransferIo() = default;
  virtual void abort() = 0;          // ends the transfer's I/O at once
  virtual void resume_reader() = 0;  // wakes a reader parked on a full queue
};

struct TransferState : std::enable_shared_from_this<TransferState> {
  TransferState() = default;
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  ~TransferState();

  // Runs the parked waiter; it stays parked while it finds nothing to complete with.
  void notify();
  // No more chunks will arrive and curl holds nothing of this transfer any more.
  void mark_finished() {
    finished = true;
    detached.store(true, std::memory_order_release);
  }

  CURL* easy = nullptr;  // null once removed from the multi and cleaned up
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;
  std::string method = "POST";
  // A streamed request body: the piece being sent and how the stream stands.
  struct Upload {
    std::shared_ptr<BodyStream> source;
    std::string piece;
    std::size_t offset = 0;  // bytes of `piece` already sent
    bool pulling = false;    // a pull of the next piece is under way
    bool waiting = false;    // libcurl's read callback paused for want of bytes
    bool ended = false;
    std::optional<Error> error;  // the stream failed; ends the transfer with this error
    std::move_only_function<void()> pull;  // libcurl transfers: starts a pull on the engine's executor
  } upload;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool added = false;   // in the multi
  bool paused = false;  // the write callback returned CURL_WRITEFUNC_PAUSE
  bool cancelled = false;
  bool finished = false;       // no more chunks will arrive
  std::optional<Error> error;  // set when it finished badly

  bool headers_done = false;  // the final head arrived; `status` and `headers` are frozen from then on
  unsigned status = 0;
  Headers headers;
  Headers pending_headers;  // the head being received

  boost::container::devector<std::string> chunks;  // one buffer, allocated once something is queued
  std::size_t queued = 0;                          // bytes in `chunks`
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> detached{false};  // set with `finished`; read by the handle's destructor

  // The one waiting operation of the handle's coroutine; returns true when it completed.
  std::move_only_function<bool()> waiter;
  // The engine calls notify() only from its own coroutines, never from inside a library's
  // callback: a waiter on the same thread may then be resumed at once, inside notify(),
  // rather than through the event loop.
  bool wake_inline = false;
  bool notifying = false;  // notify() runs the parked waiter; cleared by the waiter as it wakes

  // Set by engines that run their own I/O (not libcurl); used on the engine's executor.
  std::weak_ptr<TransferIo> io;
};

// libcurl callbacks; `user` is the TransferState.
std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user);
// Hands libcurl the streamed body's bytes; pauses it until the next piece is pulled.
std::size_t on_upload_bytes(char* buffer, std::size_t size, std::size_t count, void* user);

}  // namespace varnhold::upstream::detail
