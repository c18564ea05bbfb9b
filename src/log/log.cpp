#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "log/background_writer.hpp"
#include "log/daily_file.hpp"
#include "log/json_line.hpp"
#include "log/line_format.hpp"

namespace varnhold::log {

std::atomic<int> detail::g_level{static_cast<int>(Level::Off)};

namespace {

// Lines waiting for the file writer; beyond this new lines are dropped.
constexpr std::size_t kFileQueueCapacity = 16384;

std::atomic<bool> g_installed{false};
// Written once by install before g_installed is published.
bool g_colour = false;
Format g_format = Format::Pretty;
bool g_include_request_id = true;

// Console lines waiting for their writer; beyond this a logging thread waits for room,
// so that no console line is lost.
constexpr std::size_t kConsoleQueueCapacity = 16384;

// The writers live until the process ends; they are never destroyed so that no
// thread logging during exit can reach a dead object.
std::atomic<BackgroundWriter*> g_file_writer{nullptr};
std::atomic<BackgroundWriter*> g_console_writer{nullptr};

std::atomic<bool> g_has_sink{false};
std::mutex g_sink_mutex;
Sink g_sink;

std::atomic<unsigned> g_next_thread_number{1};

unsigned this_thread_number() {
  thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Only the console writer's thread writes, so lines stay whole even when one exceeds the
// pipe's atomic size; a batch goes out in as few write calls as the kernel allows.
void write_console(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard output costs the console lines only
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flush_at_exit() {
  flush();
}

}  // namespace

namespace {

// The value named `text` (ASCII case ignored) in a table of lower-case names.
template <class T, std::size_t N>
std::optional<T> find_named(const std::pair<std::string_view, T> (&names)[N], std::string_view text) {
  for (const auto& [name, value] : names) {
    if (base::iequals(name, text)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  return find_named(kNames, text);
}

std::optional<Format> parse_format(std::string_view text) {
  static constexpr std::pair<std::string_view, Format> kNames[] = {{"pretty", Format::Pretty},
                                                                   {"json", Format::Json}};
  return find_named(kNames, text);
}

bool install(const Options& options) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_installed.load()) return false;
  g_colour = options.colour;
  g_format = options.format;
  g_include_request_id = options.include_request_id;
  g_console_writer.store(new BackgroundWriter(
      kConsoleQueueCapacity,
      [text = std::string()](std::vector<QueuedLine>& batch) mutable {
        text.clear();
        for (const auto& line : batch) text += line.text;
        write_console(text);
      },
      BackgroundWriter::WhenFull::Wait));
  std::atexit(flush_at_exit);
  if (options.file) {
    auto file = std::make_shared<DailyFile>(*options.file);
    g_file_writer.store(new BackgroundWriter(kFileQueueCapacity, [file](std::vector<QueuedLine>& batch) {
      for (const auto& line : batch) file->write(line.time, line.text);
      file->flush();
    }));
  }
  set_level(options.level);
  g_installed.store(true, std::memory_order_release);
  return true;
}

void set_level(Level level) noexcept {
  detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

namespace {

// Both formats build the line on the logging thread, so the writers only copy bytes out.
void write_line(Level level, std::string_view component, const RequestFields* fields, std::string_view message) {
  if (!enabled(level)) return;
  const Clock::time_point time = Clock::now();
  if (g_installed.load(std::memory_order_acquire)) {
    BackgroundWriter* file = g_file_writer.load(std::memory_order_acquire);
    BackgroundWriter* console = g_console_writer.load(std::memory_order_acquire);
    if (g_format == Format::Json) {
      std::string line =
          format_json_line({time, level, this_thread_number(), component, message, fields, g_include_request_id});
      if (file) file->push(QueuedLine{time, line});
      console->push(QueuedLine{time, std::move(line)});
    } else {
      LineParts parts{time, level, component, message, std::nullopt};
      if (file) file->push(QueuedLine{time, format_line(parts, g_colour)});
      parts.thread_number = this_thread_number();
      console->push(QueuedLine{time, format_line(parts, g_colour)});
    }
  }
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) g_sink(level, component, message);
  }
}

}  // namespace

void write(Level level, std::string_view component, std::string_view message) {
  write_line(level, component, nullptr, message);
}

void write(Level level, std::string_view component, const RequestFields& fields, std::string_view message) {
  write_line(level, component, &fields, message);
}

void set_test_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

void flush() {
  if (BackgroundWriter* console = g_console_writer.load(std::memory_order_acquire)) console->flush();
  if (BackgroundWriter* file = g_file_writer.load(std::memory_order_acquire)) file->flush();
}

std::uint64_t dropped_file_lines() noexcept {
  const BackgroundWriter* file = g_file_writer.load(std::memory_order_acquire);
  return file ? file->dropped() : 0;
}

}  // namespace varnhold::log
