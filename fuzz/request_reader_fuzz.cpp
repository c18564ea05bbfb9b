// Fuzz target for the chat request reader: any body either is refused, the same way on both reading paths,
// or reads into a record that is written out, read back into the same record and written the same again.
//
// fuzz-sources: src/types/*.cpp
// fuzz-libs: -lfmt -licuuc
// fuzz-corpus: fuzz/corpus/request

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/json_io.hpp"
#include "types/reader_paths.hpp"

namespace types = varnhold::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = types::read_chat_request(body);
  if (read != types::detail::read_chat_request_validating(body)) std::abort();
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = types::write_chat_request(*read);
  const auto again = types::read_chat_request(written);
  if (!again || *again != *read) std::abort();
  if (types::write_chat_request(*again) != written) std::abort();
  return 0;
}
