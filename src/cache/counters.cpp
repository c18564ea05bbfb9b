#include "cache/counters.hpp"

#include <fmt/format.h>

namespace varnhold::cache {
namespace {

// `text` as a JSON string.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string stats_json(std::string_view mode, const Counters& c) {
  constexpr auto r = std::memory_order_relaxed;
  return fmt::format(
      R"({{"mode":{},"hits":{},"misses":{},"stored":{},"evicted":{},"bytes":{},"tokens_saved":{{"input":{},"output":{}}}}})",
      quoted(mode), c.hits.load(r), c.misses.load(r), c.stored.load(r), c.evicted.load(r), c.bytes.load(r),
      c.input_tokens_saved.load(r), c.output_tokens_saved.load(r));
}

}  // namespace varnhold::cache
