#pragma once
// Leaves out of a relayed chat stream the usage-only chunk that the proxy asked the
// upstream for on the client's behalf: an event whose JSON has an empty "choices" list and
// a "usage" object. Every other byte passes unchanged and in order. An event is held back
// only while it could still be that chunk and is at most kMaxHeld bytes; a larger one is
// relayed as it comes. Pure and single-threaded: owned by one relay.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnhold::proxy {

class UsageChunkFilter {
 public:
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  // The bytes to relay now for `chunk` (which may come back unchanged, or empty).
  std::string feed(std::string chunk);
  // At the end of the stream: what is still held (an unfinished event), to relay as it is.
  std::string finish();

  // True when `event` (a whole event, blank line included) is a usage-only chunk.
  static bool is_usage_only(std::string_view event);
  // False once `prefix` (the start of an event) shows it cannot be a usage-only chunk.
  static bool could_be_usage_only(std::string_view prefix);

 private:
  enum class State { Fresh, Holding, Passing };
  State state_ = State::Fresh;
  std::string held_;             // Holding: the current event so far
  std::size_t line_chars_ = 0;   // characters other than CR in the unfinished line
};

}  // namespace varnhold::proxy
