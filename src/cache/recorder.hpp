#pragma once
// Collects the bytes of one answer while it is relayed, so that a whole success can be stored.
// Owned by the request that relays the answer; not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::cache {

enum class Door { chat, responses, messages, embeddings };

class Recorder {
 public:
  // `stream`: the answer is a server-sent event stream; `max_bytes`: the largest answer kept.
  Recorder(Door door, bool stream, std::size_t max_bytes);

  // Appends the next bytes as relayed. Past max_bytes it lets go of what it holds and keeps
  // nothing more.
  void add(std::string_view bytes);

  // True once the answer went over max_bytes.
  bool over_limit() const { return over_limit_; }
  // A whole answer: always. A stream: the data line of its door's last event was seen (chat `[DONE]`,
  // Responses `response.completed`, Messages `message_stop`).
  bool ended() const { return !stream_ || ended_; }
  // The bytes, moved out, when the answer may be stored as far as its bytes tell: within the
  // limit and ended. Status, headers and client controls are the caller's to check.
  std::optional<std::string> take();

  std::size_t size() const { return bytes_.size(); }

 private:
  void scan_lines();
  void line(std::string_view text);

  Door door_;
  bool stream_;
  std::size_t max_bytes_;
  std::string bytes_;
  std::size_t scanned_ = 0;  // bytes_ before this are in complete lines already looked at
  bool over_limit_ = false;
  bool ended_ = false;
};

}  // namespace varnhold::cache
