#include "intent/lower_case.hpp"

#include <unicode/ucasemap.h>

#include <memory>

namespace varnhold::intent {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: ICU does not promise that a shared one may be used concurrently.
const UCaseMap* root_case_map() {
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  return map.get();
}

}  // namespace

std::string lower_case(std::string_view text) {
  // ASCII text lower-cases letter by letter; the result is the same as ICU's, only quicker.
  std::string out(text.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* lowered = out.data();
  unsigned char seen = 0;  // every byte or-ed together: the high bit tells of non-ASCII text
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = in[i];
    seen |= c;
    lowered[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
  if (seen < 0x80) return out;
  const UCaseMap* map = root_case_map();
  out.assign(text.size() + text.size() / 8 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                                text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

}  // namespace varnhold::intent
