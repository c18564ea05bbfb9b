// Fuzz target for the tool-output shortener: for any text and limits, a result is at most four fifths of
// the input, the same bytes on a second call, valid UTF-8 whenever the input is, made of whole input lines
// and marker lines only (when no columns are dropped), and written as a JSON string it reads back to itself
// with no raw control byte left.
//
// The first four bytes choose the limits, the rest is the text.
// fuzz-sources: src/shorten/*.cpp src/base/utf8.cpp src/wire/json_text.cpp
// fuzz-libs: -lfmt -licuuc
// fuzz-corpus: fuzz/corpus/shorten

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/utf8.hpp"
#include "shorten/shorten.hpp"
#include "wire/json_text.hpp"

namespace shorten = varnhold::shorten;

namespace {

// The text of a JSON string literal as `append_json_string` writes it, or abort when it is not one.
std::string read_back(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
  json = json.substr(1, json.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') std::abort();
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (++i == json.size()) std::abort();
    switch (json[i]) {
      case '"':
        text.push_back('"');
        break;
      case '\\':
        text.push_back('\\');
        break;
      case '/':
        text.push_back('/');
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        // Only control characters are written as \u00xx.
        if (i + 4 >= json.size() || json.substr(i + 1, 2) != "00") std::abort();
        text.push_back(static_cast<char>(std::stoi(std::string(json.substr(i + 3, 2)), nullptr, 16)));
        i += 4;
        break;
      }
      default:
        std::abort();
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const shorten::Limits limits{.max_files_in_listing = data[0] % 32u,
                               .max_lines_per_file = data[1] % 64u,
                               .max_diff_hunks = data[2] % 16u,
                               .include_file_sizes = (data[3] & 1) != 0,
                               .include_timestamps = (data[3] & 2) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  const auto result = shorten::shorten(text, limits);
  if (!result) return 0;
  const std::string& out = result->text;
  if (out.size() * 5 > text.size() * 4) std::abort();
  const auto again = shorten::shorten(text, limits);
  if (!again || again->text != out || again->kind != result->kind) std::abort();
  if (varnhold::base::is_valid_utf8(text) && !varnhold::base::is_valid_utf8(out)) std::abort();

  if (limits.include_file_sizes && limits.include_timestamps) {
    std::unordered_set<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      lines.insert(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    for (std::string_view rest = out; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (!line.starts_with("\u2026 ") && !lines.contains(line)) std::abort();
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }

  std::string json;
  varnhold::wire::detail::append_json_string(json, out);
  if (read_back(json) != out) std::abort();
  return 0;
}
