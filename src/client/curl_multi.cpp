/*
 * Runs libcurl transfers on an Asio strand without blocking a thread. Curl reports the sockets and
 * the time-out it wants watched through on_socket and on_timer; the matching Asio waits end in
 * socket_action, which lets curl work and then collects finished transfers. Each added transfer
 * stays in transfers_ until finish or cancel detaches it, and its easy handle then goes to a spare
 * list for take_easy. That list is the one piece of state shared with other threads and has its
 * own mutex.
 */
#include "client/curl_multi.hpp"

#include <boost/asio/post.hpp>
#include <chrono>

#include "client/curl_error.hpp"

namespace asio = boost::asio;

namespace varnhold::client::detail {

namespace {
// Handles given back beyond this number are freed, which bounds the memory held after a burst.
constexpr std::size_t kSpareLimit = 256;
constexpr long kPoolSize = 512;  // idle connections kept at most (each closes after its idle time)
}  // namespace

// Asio's view of one of curl's sockets. `release()` hands the descriptor back
// without closing it; `removed` tells late completions to do nothing.
struct CurlMulti::SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t fd) : fd(fd), descriptor(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  // At most one wait per direction is outstanding: arm sets the flag, the completion clears it.
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// The way to construct the object, since arm and on_timer call weak_from_this, which needs a
// shared_ptr owner. Curl gets the raw pointer; the destructor unhooks the callbacks before it goes
// stale.
std::expected<std::shared_ptr<CurlMulti>, std::string> CurlMulti::create(asio::any_io_executor executor) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(std::string("failed to create a libcurl multi handle"));
  std::shared_ptr<CurlMulti> self(new CurlMulti(multi, std::move(executor)));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get());
  // libcurl's default pool size follows the number of running transfers, which drops to a
  // few between bursts and then closes connections that the next burst needs again.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPoolSize);
  return self;
}

CurlMulti::CurlMulti(CURLM* multi, asio::any_io_executor executor)
    : multi_(multi), strand_(asio::make_strand(executor)), timer_(strand_) {}

CurlMulti::~CurlMulti() {
  // Unhooked first, because removing handles and closing connections below could otherwise call
  // back into an object being destroyed.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [fd, watch] : sockets_) {
    watch->removed = true;
    // Without the release, Asio would close the descriptor in its own destructor although curl
    // still owns it.
    watch->descriptor.release();
  }
  for (auto& [easy, state] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    state->easy = nullptr;
    state->added = false;
  }
  for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);  // closes the pooled connections
}

// Adding makes curl ask for an immediate time-out, which on_timer posts to the strand. The
// transfer therefore starts after this function has returned and its transfers_ entry exists.
void CurlMulti::add(const std::shared_ptr<TransferState>& state) {
  if (state->cancelled || state->finished || state->easy == nullptr) return;
  CURLMcode code = curl_multi_add_handle(multi_, state->easy);
  if (code != CURLM_OK) {
    // A refused transfer never enters transfers_, so no completion would ever reach it; its
    // waiters must be woken here.
    Error error;
    error.message = curl_multi_strerror(code);
    state->error = std::move(error);
    state->mark_finished();
    state->notify();
    return;
  }
  state->added = true;
  transfers_.emplace(state->easy, state);
}

// Also works before add, which sees the flag and returns. Queued chunks are dropped, and a second
// call does nothing.
void CurlMulti::cancel(const std::shared_ptr<TransferState>& state) {
  if (state->cancelled) return;
  state->cancelled = true;
  state->chunks.clear();
  state->queued = 0;
  if (state->added) detach(*state);
  state->mark_finished();
  state->notify();
}

void CurlMulti::resume(const std::shared_ptr<TransferState>& state) {
  // Stays paused until the reader has brought the queue below kQueueLimit; continuing earlier
  // would let it grow past the limit.
  if (!state->added || !state->paused || state->queued >= kQueueLimit) return;
  // Cleared before the call, so that a new pause set by the write callback is not overwritten.
  state->paused = false;
  // May call the write callback again right here, which may pause it again.
  curl_easy_pause(state->easy, CURLPAUSE_CONT);
}

// Removes the easy handle from the multi and frees it; no callback of it runs afterwards.
void CurlMulti::detach(TransferState& state) {
  CURL* easy = state.easy;
  auto keep = transfers_.extract(easy);  // `state` may be owned only by this entry
  curl_multi_remove_handle(multi_, easy);
  state.easy = nullptr;
  state.added = false;
  // Reset handles keep their buffers, which saves allocating them for the next transfer.
  curl_easy_reset(easy);
  // Detaching happens on the strand, but take_easy may run on any thread.
  std::lock_guard lock(spare_mutex_);
  if (spare_easy_.size() < kSpareLimit) {
    spare_easy_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

CURL* CurlMulti::take_easy() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_easy_.empty()) {
      CURL* easy = spare_easy_.back();
      spare_easy_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* watch) {
  static_cast<CurlMulti*>(self)->watch_socket(fd, what, static_cast<SocketWatch*>(watch));
  return 0;
}

// Creates or updates the watch for one socket. `known` is the pointer stored by curl_multi_assign,
// null for a socket curl has just opened. If descriptor 7 was closed and its number reused,
// `known` is null while sockets_ still holds the old watch; the mismatch discards that one and a
// fresh watch is made.
void CurlMulti::watch_socket(curl_socket_t fd, int what, SocketWatch* known) {
  if (what == CURL_POLL_REMOVE) {
    forget_socket(fd);
    return;
  }
  auto it = sockets_.find(fd);
  if (it != sockets_.end() && it->second.get() != known) {  // a stale watch of a closed socket
    forget_socket(fd);
    it = sockets_.end();
  }
  if (it == sockets_.end()) {
    auto watch = std::make_shared<SocketWatch>(strand_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return;  // curl's own time-out ends the transfer
    curl_multi_assign(multi_, fd, watch.get());
    it = sockets_.emplace(fd, std::move(watch)).first;
  }
  it->second->want = what;
  arm(it->second);
}

void CurlMulti::forget_socket(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Pending completions still hold the watch through their own shared_ptr, so the flag outlives
  // the map entry and stops them.
  it->second->removed = true;
  it->second->descriptor.release();  // curl closes the socket itself
  sockets_.erase(it);
}

// Starts the waits that `want` asks for and that are not already running. An Asio wait fires once,
// so each completion arms again. A direction dropped meanwhile, say INOUT changed to IN, leaves
// its write wait pending; when it fires it finds the OUT bit clear and returns.
void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  if ((watch->want & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [weak, watch](const boost::system::error_code& ec) {
                                   // Cleared before curl runs, since socket_action may re-enter
                                   // arm through watch_socket. If that already started a new wait,
                                   // the call to arm at the end finds the flag set and adds none.
                                   watch->reading = false;
                                   if (watch->removed || ec == asio::error::operation_aborted) return;
                                   auto self = weak.lock();
                                   if (!self || (watch->want & CURL_POLL_IN) == 0) return;
                                   self->socket_action(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                   // Curl may have dropped the socket during the action, so the
                                   // flag is tested a second time.
                                   if (!watch->removed) self->arm(watch);
                                 });
  }
  if ((watch->want & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [weak, watch](const boost::system::error_code& ec) {
                                   watch->writing = false;
                                   if (watch->removed || ec == asio::error::operation_aborted) return;
                                   auto self = weak.lock();
                                   if (!self || (watch->want & CURL_POLL_OUT) == 0) return;
                                   self->socket_action(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                   if (!watch->removed) self->arm(watch);
                                 });
  }
}

// Keeps the single timer curl asks for: a negative value stops it, zero means act as soon as
// possible, and a positive value replaces the earlier deadline.
int CurlMulti::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<CurlMulti*>(user);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  std::weak_ptr<CurlMulti> weak = self->weak_from_this();
  auto fire = [weak](const boost::system::error_code& ec = {}) {
    if (ec) return;
    if (auto multi = weak.lock()) multi->socket_action(CURL_SOCKET_TIMEOUT, 0);
  };
  if (timeout_ms == 0) {
    self->timer_.cancel();
    if (!self->timeout_posted_) {  // never act from inside a curl callback; one pending action is enough
      self->timeout_posted_ = true;
      asio::post(self->strand_, [weak] {
        if (auto multi = weak.lock()) {
          multi->timeout_posted_ = false;
          multi->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
  } else {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // A change from 200 ms to 50 ms thus fires once, after 50.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(fire);
  }
  return 0;
}

void CurlMulti::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  drain_finished();
}

// One action can end several transfers, so the queue is read until empty. The result code is
// passed by value because removing the handle invalidates the message.
void CurlMulti::drain_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = transfers_.find(message->easy_handle);
    if (it == transfers_.end()) continue;
    finish(it->second, message->data.result);
  }
}

void CurlMulti::finish(const std::shared_ptr<TransferState>& ended, CURLcode code) {
  std::shared_ptr<TransferState> state = ended;  // `ended` lives in transfers_, which detach() erases
  if (code != CURLE_OK) {
    // These details must be read before detach, which resets the handle. A request size above zero
    // tells classify that something was sent.
    long os_errno = 0;
    long request_size = 0;
    curl_easy_getinfo(state->easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(state->easy, CURLINFO_REQUEST_SIZE, &request_size);
    state->error = classify({.code = code,
                             .error_buffer = state->error_buffer,
                             .os_errno = os_errno,
                             .request_sent = request_size > 0,
                             .headers_received = state->headers_done,
                             .url = state->url});
  } else if (!state->headers_done) {
    // A transfer can succeed without its headers having been published, so status and headers are
    // handed over here, before the waiters wake.
    long status = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    state->status = static_cast<unsigned>(status);
    state->headers = std::move(state->pending_headers);
    state->headers_done = true;
  }
  detach(*state);
  // Marked before notifying, so that a woken waiter already sees the final state.
  state->mark_finished();
  state->notify();
}

}  // namespace varnhold::client::detail
