/*
 * Implements the libcurl callbacks that fill one transfer's state, and the hook that wakes whoever
 * waits on it. Header lines gather in pending_headers until a blank line freezes them as the final
 * head, and body bytes then queue in chunks. Both steps end in notify(), which runs the parked
 * waiter. The upload callback works the other way: it feeds libcurl from the current piece and
 * pauses when that runs dry.
 */
#include "upstream/transfer_state.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/ascii.hpp"
#include "upstream/curl_api.hpp"

namespace varnhold::upstream::detail {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void finish_head(TransferState& state) {
  long code = 0;
  curl_api().easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {  // an interim response: the final one follows
    state.pending_headers.clear();
    return;
  }
  state.status = static_cast<unsigned>(code);
  state.headers = std::move(state.pending_headers);
  state.headers_done = true;
  state.notify();
}

}  // namespace

TransferState::~TransferState() {
  // The handle goes first because libcurl expects the header list to stay alive as long as the
  // handle may use it.
  if (easy != nullptr) curl_api().easy_cleanup(easy);
  if (header_list != nullptr) curl_api().slist_free_all(header_list);
}

void TransferState::notify() {
  if (!waiter) return;
  // Moved out before the call, so the waiter slot is free while it runs; it is parked again only
  // if it reports that nothing completed.
  auto current = std::move(waiter);
  waiter = nullptr;
  notifying = true;
  const bool completed = current();
  notifying = false;
  if (!completed) waiter = std::move(current);
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::size_t length = size * count;
  if (state.cancelled) return 0;
  if (!state.headers_done) finish_head(state);
  // Checked before queueing, so queued can pass the limit by one buffer. libcurl keeps a paused
  // buffer and delivers it again later, so storing it here would duplicate it.
  if (state.queued >= kQueueLimit) {
    state.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  state.chunks.emplace_back(data, length);
  state.queued += length;
  if (state.queued > state.peak.load(std::memory_order_relaxed)) {
    state.peak.store(state.queued, std::memory_order_relaxed);
  }
  state.notify();
  return length;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  std::size_t length = size * count;
  if (state.headers_done) return length;  // trailers are not kept
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so fields of an earlier response do not leak into it.
    state.pending_headers.clear();
    return length;
  }
  if (trim(line).empty()) {
    finish_head(state);
    return length;
  }
  // A folded line continues the previous field's value, joined by one space.
  if ((line.front() == ' ' || line.front() == '\t') && !state.pending_headers.empty()) {
    auto& value = state.pending_headers.back().second;
    value += ' ';
    value += trim(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  state.pending_headers.emplace_back(base::ascii_lowered(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return length;
}

std::size_t on_upload_bytes(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  auto& upload = state.upload;
  if (state.cancelled || upload.error) return CURL_READFUNC_ABORT;
  if (upload.offset < upload.piece.size()) {
    const std::size_t n = std::min(size * count, upload.piece.size() - upload.offset);
    std::memcpy(buffer, upload.piece.data() + upload.offset, n);
    upload.offset += n;
    if (upload.offset == upload.piece.size()) {
      upload.piece.clear();
      upload.offset = 0;
    }
    return n;
  }
  if (upload.ended) return 0;
  upload.waiting = true;
  // At most one pull runs at a time, however often libcurl asks.
  if (!upload.pulling && upload.pull) {
    upload.pulling = true;
    upload.pull();
  }
  return CURL_READFUNC_PAUSE;
}

}  // namespace varnhold::upstream::detail
