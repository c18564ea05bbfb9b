// Fuzz target for the chat request reader: any body either is refused, the same way on both reading paths,
// or reads into a record that is written out, read back into the same record and written the same again;
// written for the local model server, it reads back too.
//
// The chat reader's sources only: the Responses and Messages translations use rapidjson's DOM,
// whose header clang 19 refuses (a const member assigned in GenericStringRef::operator=).
// fuzz-sources: src/wire/error_text.cpp src/wire/float_text.cpp src/wire/json_text.cpp src/wire/message_content.cpp src/wire/request_reader.cpp src/wire/request_writer.cpp src/base/utf8.cpp
// fuzz-libs: -lfmt -licuuc
// fuzz-corpus: fuzz/corpus/request

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/json_io.hpp"
#include "wire/reader_paths.hpp"

namespace wire = varnhold::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = wire::read_chat_request(body);
  if (read != wire::detail::read_chat_request_validating(body)) std::abort();
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = wire::write_chat_request(*read);
  const auto again = wire::read_chat_request(written);
  if (!again || *again != *read) std::abort();
  if (wire::write_chat_request(*again) != written) std::abort();
  if (!wire::read_chat_request(wire::write_chat_request(*read, {.local = true}))) std::abort();
  return 0;
}
