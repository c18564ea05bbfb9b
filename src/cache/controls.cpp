#include "cache/controls.hpp"

#include <cstdint>

namespace varnhold::cache {
namespace {

constexpr std::int64_t kLongest = 10LL * 366 * 24 * 3600;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A whole number of seconds, optionally quoted; nullopt otherwise.
std::optional<std::chrono::seconds> read_seconds(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < kLongest) value = value * 10 + (c - '0');
  }
  return std::chrono::seconds(value < kLongest ? value : kLongest);
}

// Calls f(name, value) for each comma-separated directive; value is empty without '='.
template <class F>
void each_directive(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    f(trim(item.substr(0, eq)), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
  }
}

}  // namespace

Controls read_controls(std::string_view cache_control, std::string_view ttl) {
  Controls c;
  each_directive(cache_control, [&](std::string_view name, std::string_view value) {
    if (equal_ignoring_case(name, "no-cache")) {
      c.lookup = false;
    } else if (equal_ignoring_case(name, "no-store")) {
      c.lookup = false;
      c.store = false;
    } else if (equal_ignoring_case(name, "max-age")) {
      if (const auto s = read_seconds(value)) c.max_age = c.max_age ? std::min(*c.max_age, *s) : *s;
    }
  });
  if (!ttl.empty()) c.ttl = read_seconds(ttl);
  if (c.ttl && c.ttl->count() == 0) {
    c.ttl.reset();
    c.store = false;
  }
  return c;
}

bool says_no_store(std::string_view cache_control) {
  bool found = false;
  each_directive(cache_control, [&](std::string_view name, std::string_view) {
    found = found || equal_ignoring_case(name, "no-store");
  });
  return found;
}

bool may_store(const Controls& client, unsigned status, std::string_view server_cache_control) {
  return status == 200 && client.store && !says_no_store(server_cache_control);
}

}  // namespace varnhold::cache
