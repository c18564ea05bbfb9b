#include "base/utf8.hpp"

#include <unicode/ustring.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace varnhold::base {

bool is_valid_utf8(std::string_view text) {
  // ASCII is skipped eight bytes at a time; each run of other bytes is checked by ICU. An ASCII byte never
  // stands inside a multi-byte sequence, so the runs are checked independently.
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    std::uint64_t word = 0;
    while (end - at >= 8 && (std::memcpy(&word, at, 8), (word & 0x8080808080808080ull) == 0)) at += 8;
    while (at < end && static_cast<unsigned char>(*at) < 0x80) ++at;
    const char* const run = at;
    while (at < end && static_cast<unsigned char>(*at) >= 0x80) ++at;
    if (run == at) break;
    if (at - run > INT32_MAX) return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, run, static_cast<int32_t>(at - run), &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return false;
  }
  return true;
}


std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete one becomes one replacement character.
    std::size_t j = 1;
    while (j < len && i + j < n) {
      const unsigned char b = p[i + j];
      const unsigned char min = (j == 1) ? lo : 0x80;
      const unsigned char max = (j == 1) ? hi : 0xBF;
      if (b < min || b > max) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += j;
  }
  return out;
}

}  // namespace varnhold::base
