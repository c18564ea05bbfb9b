#include "cache/key.hpp"

#include "base/sha256.hpp"
#include "base/utf8.hpp"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>

namespace varnhold::cache {
namespace {

// Deeper bodies are not cached (the writer below recurses once per level).
constexpr unsigned kMaxDepth = 256;

// One value of the parsed body, in document order; a container's members follow it up to `end`.
// Texts point into the buffer parsed in place.
struct Node {
  enum Type : std::uint8_t { Null, False, True, Number, String, Key, Object, Array };
  Type type;
  std::uint32_t end;  // index after this value and everything inside it
  const char* text;
  std::uint32_t size;
};

struct TreeBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
  std::vector<Node>& nodes;
  std::vector<std::uint32_t> open;  // containers not yet closed
  explicit TreeBuilder(std::vector<Node>& n) : nodes(n) {}

  bool scalar(Node::Type type, const char* text = nullptr, rapidjson::SizeType size = 0) {
    const auto at = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({type, at + 1, text, size});
    return true;
  }
  bool start(Node::Type type) {
    if (open.size() >= kMaxDepth) return false;
    open.push_back(static_cast<std::uint32_t>(nodes.size()));
    nodes.push_back({type, 0, nullptr, 0});
    return true;
  }
  bool finish() {
    nodes[open.back()].end = static_cast<std::uint32_t>(nodes.size());
    open.pop_back();
    return true;
  }

  bool Default() { return false; }  // every number arrives as RawNumber
  bool Null() { return scalar(Node::Null); }
  bool Bool(bool b) { return scalar(b ? Node::True : Node::False); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar(Node::Number, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return scalar(Node::String, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return scalar(Node::Key, s, n); }
  bool StartObject() { return start(Node::Object); }
  bool EndObject(rapidjson::SizeType) { return finish(); }
  bool StartArray() { return start(Node::Array); }
  bool EndArray(rapidjson::SizeType) { return finish(); }
};

struct Member {
  std::string_view key;
  std::uint32_t at;  // index of the key node; the value follows it
};

// True when one of the eight bytes at `p` is a control character, '"' or '\\'.
bool needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped the way
// RapidJSON's writer does, everything else as it stands.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them needs escaping.
    while (text.size() - i >= 8 && !needs_escape(text.data() + i)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

class CanonicalWriter {
 public:
  CanonicalWriter(const std::vector<Node>& nodes, std::string& out) : nodes_(nodes), out_(out) {}

  void write(std::uint32_t i, bool top = true) {
    const Node& n = nodes_[i];
    switch (n.type) {
      case Node::Null: out_ += "null"; break;
      case Node::False: out_ += "false"; break;
      case Node::True: out_ += "true"; break;
      case Node::Number: out_.append(n.text, n.size); break;
      case Node::String:
      case Node::Key: append_string(out_, {n.text, n.size}); break;
      case Node::Array:
        out_.push_back('[');
        for (std::uint32_t j = i + 1; j < n.end; j = nodes_[j].end) {
          if (j != i + 1) out_.push_back(',');
          write(j, false);
        }
        out_.push_back(']');
        break;
      case Node::Object: write_object(i, top); break;
    }
  }

 private:
  void write_object(std::uint32_t i, bool top) {
    const std::size_t base = members_.size();
    for (std::uint32_t j = i + 1; j < nodes_[i].end; j = nodes_[j + 1].end) {
      const std::string_view key(nodes_[j].text, nodes_[j].size);
      if (top && (key == "stream" || key == "stream_options")) continue;
      members_.push_back({key, j});
    }
    sort_members(base);
    out_.push_back('{');
    const std::size_t end = members_.size();
    for (std::size_t m = base; m < end; ++m) {
      const Member member = members_[m];  // nested objects may grow the vector
      if (m != base) out_.push_back(',');
      append_string(out_, member.key);
      out_.push_back(':');
      write(member.at + 1, false);
    }
    out_.push_back('}');
    members_.resize(base);
  }

  // Stable: a repeated key keeps its order. Objects are small, so an insertion sort, which
  // allocates nothing, does most of them.
  void sort_members(std::size_t base) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members_.end() - first > 24) {
      std::stable_sort(first, members_.end(), by_key);
      return;
    }
    for (auto it = first + (first != members_.end() ? 1 : 0); it < members_.end(); ++it) {
      const Member m = *it;
      auto hole = it;
      for (; hole != first && by_key(m, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = m;
    }
  }

  const std::vector<Node>& nodes_;
  std::string& out_;
  std::vector<Member> members_;
};

// Appends the canonical text of `body` to `out`; false when it is not JSON.
bool append_canonical(std::string_view body, std::string& out) {
  // A NUL byte is never valid JSON text, but the in-place reader would take it for the end.
  if (body.find('\0') != std::string_view::npos) return false;
  // Checked here for the whole text rather than by the reader string by string: several times
  // faster on ASCII, and the same verdict, since outside strings only ASCII is valid JSON.
  if (!base::is_valid_utf8(body)) return false;
  std::string buffer(body);  // parsed in place: strings are unescaped where they stand
  thread_local std::vector<Node> nodes;
  nodes.clear();
  TreeBuilder builder(nodes);
  rapidjson::InsituStringStream in(buffer.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(in, builder).IsError() || nodes.empty()) return false;
  out.reserve(out.size() + body.size());
  CanonicalWriter(nodes, out).write(0);
  return true;
}

void append_field(std::string& out, std::string_view bytes) {
  std::uint64_t size = bytes.size();
  char prefix[8];
  for (char& c : prefix) {
    c = static_cast<char>(size & 0xff);
    size >>= 8;
  }
  out.append(prefix, sizeof prefix);
  out.append(bytes);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> canonical_body(std::string_view body) {
  std::string out;
  if (!append_canonical(body, out)) return std::nullopt;
  return out;
}

std::string Key::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::size_t KeyHash::operator()(const Key& key) const noexcept {
  std::size_t h;
  std::memcpy(&h, key.bytes.data(), sizeof h);
  return h;
}

std::optional<Key> make_key(const KeyParts& parts) {
  // Each field goes in with its length, so no two different requests frame to the same bytes;
  // the canonical body comes last.
  std::string framed = "varnhold-cache-key-1";
  append_field(framed, parts.door);
  append_field(framed, parts.target);
  append_field(framed, parts.model);
  if (parts.credential.empty()) {
    append_field(framed, {});
  } else {
    const base::Sha256 fingerprint = base::sha256(parts.credential);
    append_field(framed, std::string_view(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size()));
  }
  std::vector<std::pair<std::string, std::string_view>> headers;
  for (const auto& [name, value] : parts.extra_headers)
    if (const auto v = trim(value); !v.empty()) headers.emplace_back(lower(trim(name)), v);
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  append_field(framed, std::to_string(headers.size()));
  for (const auto& [name, value] : headers) {
    append_field(framed, name);
    append_field(framed, value);
  }
  if (!append_canonical(parts.body, framed)) return std::nullopt;
  Key key;
  const base::Sha256 digest = base::sha256(framed);
  std::copy(digest.begin(), digest.end(), key.bytes.begin());
  return key;
}

}  // namespace varnhold::cache
