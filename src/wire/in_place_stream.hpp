#pragma once
// A JSON text that RapidJSON decodes in place (its strings unescaped where they stand), for readers
// that own a mutable copy of the text. Header-only: it pulls in RapidJSON.

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <cstring>

#include "base/json_string_run.hpp"

namespace varnhold::wire {

// Unlike RapidJSON's own in-place stream it is not copied into locals while a value is read, so it
// tells the true position when a string's or number's event arrives. `end` (the text's terminating
// NUL) bounds the runs of plain string bytes taken at once.
struct InPlaceStream : rapidjson::InsituStringStream {
  InPlaceStream(char* text, const char* text_end) : rapidjson::InsituStringStream(text), end(text_end) {}
  const char* end;
};

}  // namespace varnhold::wire

// The tokenizer's hook for a string's plain bytes, which it otherwise takes one call at a time: the run
// up to the next quote, backslash or control byte is stepped over, or moved down when an escape before
// it shortened the text.
template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString(varnhold::wire::InPlaceStream& is, varnhold::wire::InPlaceStream&) {
  const std::size_t run = varnhold::base::plain_json_string_run(is.src_, is.end);
  if (is.dst_ != is.src_) std::memmove(is.dst_, is.src_, run);
  is.src_ += run;
  is.dst_ += run;
}
