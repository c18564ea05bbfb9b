#include "upstream/curl_multi.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/exception_handler.hpp"
#include "upstream/curl_api.hpp"
#include "upstream/curl_error.hpp"

namespace asio = boost::asio;

namespace varnhold::upstream::detail {

namespace {
constexpr std::size_t kSpareLimit = 256;
constexpr long kPoolSize = 512;  // idle connections kept at most (each closes after its idle time)
}  // namespace

std::expected<std::shared_ptr<CurlMulti>, std::string> CurlMulti::create(
    const asio::any_io_executor& executor, Loop loop, std::optional<std::chrono::seconds> idle_close) {
  const int poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0)
    return std::unexpected("failed to create an epoll instance: " + std::string(std::strerror(errno)));
  CURLM* multi = curl_api().multi_init();
  if (multi == nullptr) {
    ::close(poll_fd);
    return std::unexpected(std::string("failed to create a libcurl multi handle"));
  }
  std::shared_ptr<CurlMulti> self(new CurlMulti(multi, executor, loop, idle_close));
  boost::system::error_code ec;
  self->poller_.assign(poll_fd, ec);
  if (ec) {
    ::close(poll_fd);
    return std::unexpected("failed to watch the epoll instance: " + ec.message());
  }
  self->configure();
  return self;
}

CurlMulti::CurlMulti(CURLM* multi, const asio::any_io_executor& executor, Loop loop,
                     std::optional<std::chrono::seconds> idle_close)
    : Engine(executor, loop),
      multi_(multi),
      timer_(this->executor()),
      poller_(this->executor()),
      idle_close_(idle_close),
      idle_timer_(this->executor()) {}

void CurlMulti::configure() {
  curl_api().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_api().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_api().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_api().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // libcurl's default pool size follows the number of running transfers, which drops to a
  // few between bursts and then closes connections that the next burst needs again.
  curl_api().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPoolSize);
}

CurlMulti::~CurlMulti() {
  curl_api().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_api().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [easy, state] : transfers_) {
    curl_api().multi_remove_handle(multi_, easy);
    curl_api().easy_cleanup(easy);
    state->easy = nullptr;
    state->added = false;
  }
  for (CURL* easy : spare_easy_) curl_api().easy_cleanup(easy);
  curl_api().multi_cleanup(multi_);  // closes the pooled connections
}

void CurlMulti::add(const std::shared_ptr<TransferState>& state) {
  if (state->cancelled || state->finished || state->easy == nullptr) return;
  CURLMcode code = curl_api().multi_add_handle(multi_, state->easy);
  if (code != CURLM_OK) {
    Error error;
    error.message = curl_api().multi_strerror(code);
    state->error = std::move(error);
    state->mark_finished();
    state->notify();
    return;
  }
  state->added = true;
  pool_used_ = true;
  transfers_.emplace(state->easy, state);
  if (state->upload.source) {
    state->upload.pull = [self = weak_from_this(), weak = std::weak_ptr(state)] {
      auto multi = self.lock();
      auto transfer = weak.lock();
      if (!multi || !transfer) return;
      // Posted: a pull that completes at once must not unpause libcurl inside the read callback
      // that is about to pause it.
      asio::post(multi->executor(), [multi, transfer = std::move(transfer)]() mutable {
        asio::co_spawn(multi->executor(), pull_upload(multi, std::move(transfer)),
                       log::log_exception(log::kServer, "Request body upload"));
      });
    };
  }
}

// Pulls the next piece of a streamed body and lets libcurl send again, or makes its read
// callback abort the transfer with the body's error.
asio::awaitable<void> CurlMulti::pull_upload(std::shared_ptr<CurlMulti> /*keep*/,
                                             std::shared_ptr<TransferState> state) {
  auto piece = co_await state->upload.source->next();
  auto& upload = state->upload;
  upload.pulling = false;
  if (state->cancelled || state->finished) co_return;
  if (!piece) {
    upload.error = std::move(piece.error());
  } else if (piece->empty()) {
    upload.ended = true;
  } else {
    upload.piece = std::move(*piece);
    upload.offset = 0;
  }
  if (upload.waiting && state->easy != nullptr) {
    upload.waiting = false;
    // Receiving stays paused while the answer's queue is full.
    curl_api().easy_pause(state->easy, state->paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
}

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
  if (!state->added || !state->paused || state->queued >= kQueueLimit) return;
  state->paused = false;
  // May call the write callback again right here, which may pause it again.
  curl_api().easy_pause(state->easy, CURLPAUSE_CONT);
}

// Removes the easy handle from the multi and frees it; no callback of it runs afterwards.
void CurlMulti::detach(TransferState& state) {
  CURL* easy = state.easy;
  auto keep = transfers_.extract(easy);  // `state` may be owned only by this entry
  curl_api().multi_remove_handle(multi_, easy);
  state.easy = nullptr;
  state.added = false;
  // Reset handles keep their buffers, which saves allocating them for the next transfer.
  curl_api().easy_reset(easy);
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_easy_.size() < kSpareLimit) {
      spare_easy_.push_back(easy);
    } else {
      curl_api().easy_cleanup(easy);
    }
  }
  if (transfers_.empty()) note_idle();
}

// The last transfer left: the pool closes unless another starts within the idle time. An
// armed timer is due no later than that and looks again when it fires.
void CurlMulti::note_idle() {
  if (!idle_close_) return;
  idle_since_ = std::chrono::steady_clock::now();
  if (!idle_timer_armed_) arm_idle_close(idle_since_ + *idle_close_);
}

void CurlMulti::arm_idle_close(std::chrono::steady_clock::time_point at) {
  idle_timer_armed_ = true;
  idle_timer_.expires_at(at);
  idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->idle_timer_armed_ = false;
    if (!self->transfers_.empty() || !self->pool_used_) return;  // armed again when the last one leaves
    const auto due = self->idle_since_ + *self->idle_close_;
    if (std::chrono::steady_clock::now() < due) {
      self->arm_idle_close(due);
    } else {
      self->close_pool();
    }
  });
}

// Every pooled connection has been idle for the idle time: a new multi handle takes over
// and the old one closes them (libcurl has no call that closes idle connections alone).
void CurlMulti::close_pool() {
  CURLM* fresh = curl_api().multi_init();
  if (fresh == nullptr) return;  // kept; tried again after the next transfer
  curl_api().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_api().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_api().multi_cleanup(multi_);
  multi_ = fresh;
  configure();
  pool_used_ = false;
  timer_.cancel();
  // The kernel dropped the closed sockets from the epoll set.
  wanted_.clear();
  registered_.clear();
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
  return curl_api().easy_init();
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<CurlMulti*>(self)->watch_socket(fd, what);
  return 0;
}

void CurlMulti::watch_socket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Left registered: an idle pooled connection is rarely ready, and one that is leaves the
    // set when its first event arrives (dispatch_ready).
    wanted_.erase(fd);
    return;
  }
  std::uint32_t events = 0;
  if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
  if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
  const bool first_interest = wanted_.insert_or_assign(fd, what).second;
  // While curl watches a socket it cannot have closed it, so an unchanged registration
  // stands. New interest may come on a descriptor number closed and reused since.
  auto known = registered_.find(fd);
  if (!first_interest && known != registered_.end() && known->second == events) return;
  set_events(fd, events);
  if (!poller_waiting_) wait_for_sockets();
}

// Level-triggered, like curl's own poll(): curl reads at most one buffer per action.
void CurlMulti::set_events(curl_socket_t fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(poller_.native_handle(), EPOLL_CTL_MOD, fd, &event) != 0) {
    if (errno != ENOENT || ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
      registered_.erase(fd);
      return;  // curl's own time-out ends the transfer
    }
  }
  registered_[fd] = events;
}

void CurlMulti::wait_for_sockets() {
  poller_waiting_ = true;
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  poller_.async_wait(asio::posix::descriptor_base::wait_read, [weak](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    self->poller_waiting_ = false;
    self->dispatch_ready();
    if (!self->wanted_.empty() && !self->poller_waiting_) self->wait_for_sockets();
  });
}

void CurlMulti::dispatch_ready() {
  constexpr int kBatch = 64;
  epoll_event ready[kBatch];
  for (;;) {
    const int n = ::epoll_wait(poller_.native_handle(), ready, kBatch, 0);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const curl_socket_t fd = ready[i].data.fd;
      // An earlier action in this batch may have changed what curl waits for.
      auto it = wanted_.find(fd);
      if (it == wanted_.end()) {
        // An idle pooled connection that became ready (closed or reset by its peer): out of
        // the set until curl waits on it again, else level-triggered events would repeat.
        ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
        registered_.erase(fd);
        continue;
      }
      int bits = 0;
      if ((ready[i].events & (EPOLLIN | EPOLLHUP)) != 0) bits |= CURL_CSELECT_IN;
      if ((ready[i].events & EPOLLOUT) != 0) bits |= CURL_CSELECT_OUT;
      if ((ready[i].events & EPOLLERR) != 0) bits |= CURL_CSELECT_ERR;
      socket_action(fd, bits);
    }
    if (n < kBatch) return;
  }
}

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
      asio::post(self->executor(), [weak] {
        if (auto multi = weak.lock()) {
          multi->timeout_posted_ = false;
          multi->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
  } else {
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(fire);
  }
  return 0;
}

void CurlMulti::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  curl_api().multi_socket_action(multi_, fd, events, &running);
  drain_finished();
}

void CurlMulti::drain_finished() {
  int left = 0;
  while (CURLMsg* message = curl_api().multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = transfers_.find(message->easy_handle);
    if (it == transfers_.end()) continue;
    finish(it->second, message->data.result);
  }
}

void CurlMulti::finish(const std::shared_ptr<TransferState>& ended, CURLcode code) {
  std::shared_ptr<TransferState> state = ended;  // `ended` lives in transfers_, which detach() erases
  if (code != CURLE_OK && state->upload.error) {
    state->error = std::move(state->upload.error);  // the streamed body failed, not the upstream
  } else if (code != CURLE_OK) {
    long os_errno = 0;
    long request_size = 0;
    curl_api().easy_getinfo(state->easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_api().easy_getinfo(state->easy, CURLINFO_REQUEST_SIZE, &request_size);
    state->error = classify({.code = code,
                             .error_buffer = state->error_buffer,
                             .os_errno = os_errno,
                             .request_sent = request_size > 0,
                             .headers_received = state->headers_done,
                             .url = state->url});
  } else if (!state->headers_done) {
    long status = 0;
    curl_api().easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    state->status = static_cast<unsigned>(status);
    state->headers = std::move(state->pending_headers);
    state->headers_done = true;
  }
  detach(*state);
  state->mark_finished();
  state->notify();
}

}  // namespace varnhold::upstream::detail
