#pragma once
// Process-wide logging: one line per event in the layout
//   2025-01-31T09:05:00.123456Z  INFO ThreadId(01) varnhold::server: message
// on standard output (with the thread number) and optionally in a daily UTC file
// (without it), written by a background thread that drops lines when its queue is full.
// In the JSON format each line, on the console and in the file, is one object instead:
//   {"ts":"2025-01-31T09:05:00.123456Z","level":"INFO","thread":1,"target":"varnhold::server",
//    "message":"...","request_id":"...","api":"chat","status":200,...}
// Safe to call from any thread; filtering by level is one relaxed atomic load.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnhold::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Component names used by the log lines.
inline constexpr std::string_view kMain = "varnhold";
inline constexpr std::string_view kServer = "varnhold::server";
inline constexpr std::string_view kConfig = "varnhold::config";

// "trace", "debug", "info", "warn", "error", "off" (ASCII case ignored); anything else: nullopt.
std::optional<Level> parse_level(std::string_view text);

enum class Format { Pretty, Json };

// "pretty", "json" (ASCII case ignored); anything else: nullopt.
std::optional<Format> parse_format(std::string_view text);

struct Options {
  Level level = Level::Info;
  bool colour = true;               // escape sequences on console and file lines (pretty only)
  std::optional<std::string> file;  // base name of the daily file, in the working directory
  Format format = Format::Pretty;
  bool include_request_id = true;  // JSON lines of a request carry its id
};

// What a line says about the request it belongs to. Only JSON lines show it, each given
// field as its own key (empty texts and unset numbers are left out); pretty lines are the
// same with or without it. The texts are only read during the logging call.
struct RequestFields {
  std::string_view request_id{};
  std::string_view api{};
  std::string_view route{};
  std::string_view model{};
  std::string_view intent{};
  std::optional<double> confidence{};
  std::optional<unsigned> status{};
  std::optional<double> elapsed_ms{};
  std::string_view key{};  // the access key's name the request came under
};

// Installs the process-wide outputs. Returns false when they cannot be installed
// (already installed). A file that cannot be opened costs the file output only.
bool install(const Options& options);

namespace detail {
// The level filter in force; written by install and set_level only.
extern std::atomic<int> g_level;
}  // namespace detail

// The level filter in force (Off until install or set_level).
inline bool enabled(Level level) noexcept {
  return level != Level::Off && static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed);
}
void set_level(Level level) noexcept;

// Writes one line if `level` passes the filter.
void write(Level level, std::string_view component, std::string_view message);
void write(Level level, std::string_view component, const RequestFields& fields, std::string_view message);

// Waits until the file writer has written every line logged before the call.
// Also runs at normal process exit, so lines logged before an error exit are kept.
void flush();

// Lines the file output dropped because its queue was full.
std::uint64_t dropped_file_lines() noexcept;

// Tests: receives every line that passes the filter, in addition to the outputs.
using Sink = std::function<void(Level, std::string_view component, std::string_view message)>;
void set_test_sink(Sink sink);

template <class... Args>
void log(Level level, std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view c, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, c, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view c, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, c, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view c, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, c, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view c, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, c, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view c, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, c, f, std::forward<Args>(a)...);
}

// The same with the request the line belongs to, e.g.
//   log::info(log::kServer, {.request_id = id, .api = "chat", .status = 200}, "Stream complete ({})", what);
template <class... Args>
void log(Level level, std::string_view component, const RequestFields& fields, fmt::format_string<Args...> f,
         Args&&... args) {
  if (enabled(level)) write(level, component, fields, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view c, const RequestFields& r, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, c, r, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view c, const RequestFields& r, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, c, r, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view c, const RequestFields& r, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, c, r, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view c, const RequestFields& r, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, c, r, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view c, const RequestFields& r, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, c, r, f, std::forward<Args>(a)...);
}

}  // namespace varnhold::log
