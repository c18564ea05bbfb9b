/*
 * Converts between raw bytes, base64 text and data: URLs. parse_data_url() splits a URL at its
 * first comma, checks the parameters and media type before it, and passes the rest to
 * base64_decode(); make_data_url() builds the reverse with base64_encode(). Both directions share
 * one alphabet, from which the decoding table is computed at compile time. Failures come back as a
 * message in the std::expected.
 */
#include "image/data_url.hpp"

#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace varnhold::image {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above 63, so they cannot clash with a 6-bit value.
constexpr std::uint8_t kSkip = 0xFE, kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kSkip;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Padding only at the end: strip up to two '=' (and whitespace around them).
  std::size_t end = text.size();
  int padding = 0;
  while (end > 0) {
    const char c = text[end - 1];
    // A third '=' fails this test and ends the strip; the main loop then rejects it as an invalid
    // character, as it does an '=' in the middle.
    if (c == '=' && padding < 2) {
      ++padding;
    } else if (kTable[static_cast<unsigned char>(c)] != kSkip) {
      break;
    }
    --end;
  }
  std::string out;
  out.reserve(end / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int held = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kSkip) continue;
    if (v == kBad) return std::unexpected("invalid base64 character at offset " + std::to_string(i));
    // Four characters give 24 bits, written as three bytes once held reaches 4.
    acc = (acc << 6) | v;
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      held = 0;
    }
  }
  // One leftover character carries only 6 bits, too few for a byte.
  if (held == 1) return std::unexpected(std::string("truncated base64"));
  // Two characters hold 12 bits: the top 8 are the byte and the low 4 are dropped unchecked. Three
  // hold 18, giving two bytes with 2 bits dropped.
  if (held == 2) out.push_back(static_cast<char>(acc >> 4));
  if (held == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  // Padding may be left out, but if present it must complete the last group: "QQ==" has held 2 and
  // padding 2 and passes, "QQ=" adds up to 3 and fails.
  if (padding > 0 && (held + padding) % 4 != 0) return std::unexpected(std::string("misplaced base64 padding"));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits. For "A" (0x41) v is 0x410000, whose top two 6-bit
    // groups are both 16, giving "QQ==".
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<Image, std::string> parse_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  if (url.size() < kScheme.size() || !base::iequals(url.substr(0, kScheme.size()), kScheme))
    return std::unexpected(std::string("not a data: URL"));
  url.remove_prefix(kScheme.size());
  // The first comma ends the head, so later ones stay in the payload, where decoding rejects them.
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("data: URL without a comma"));
  std::string_view head = url.substr(0, comma);
  const std::string_view payload = url.substr(comma + 1);

  bool base64 = false;
  std::string_view media = head.substr(0, head.find(';'));
  // Each pass drops everything up to the next ';', so the media type itself is never compared and
  // "base64" counts at any position among the parameters.
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    if (base::iequals(rest.substr(0, rest.find(';')), "base64")) base64 = true;
  }
  if (!base64) return std::unexpected(std::string("data: URL is not base64"));
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (media.empty() || media.find('/') == std::string_view::npos)
    return std::unexpected(std::string("data: URL without a media type"));

  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected("data: URL payload: " + bytes.error());
  return Image{.media_type = base::ascii_lowered(media), .bytes = std::move(*bytes)};
}

std::string make_data_url(std::string_view media_type, std::string_view bytes) {
  std::string out = "data:";
  out.append(media_type);
  out.append(";base64,");
  out.append(base64_encode(bytes));
  return out;
}

}  // namespace varnhold::image
