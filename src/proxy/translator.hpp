#pragma once
// How a front door that does not speak chat completions gets the local model's answers in its
// own terms. The forwarding core asks the local model in chat completions and hands the answer,
// whole or as it streams, to the door's translator.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varnhold::proxy {

// One streamed answer's translation: chat completion event-stream bytes in, the client's bytes
// out. Bytes may arrive cut anywhere. Used by one task at a time.
class StreamTranslator {
 public:
  virtual ~StreamTranslator() = default;
  // The next bytes of the local stream; returns what is ready for the client (may be empty).
  virtual std::string feed(std::string_view chunk) = 0;
  // What the last feed held back (so that the client's first bytes need not wait for a whole
  // chunk's translation); asked for until it is empty, before the next chunk is fed.
  virtual std::string more() { return {}; }
  // The local stream ended: the client's last bytes.
  virtual std::string finish() = 0;
  // The local stream broke off with `message`: the client's last bytes, which report the failure.
  virtual std::string fail(std::string_view message) = 0;
};

class AnswerTranslator {
 public:
  virtual ~AnswerTranslator() = default;
  // A successful whole chat completion answer as the door's JSON body, or why it cannot be read.
  virtual std::expected<std::string, std::string> whole(std::string_view chat_answer) = 0;
  // The translation of one streamed answer.
  virtual std::unique_ptr<StreamTranslator> stream() = 0;
};

}  // namespace varnhold::proxy
