#pragma once
// Helpers of the ledger and dashboard tests: a temporary folder, captured log lines and rows.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/row.hpp"
#include "log/log.hpp"

namespace varnhold::ledger::testing {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("varnhold-ledger-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Every log line from construction to destruction, at debug level and up.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  LogCapture() {
    log::set_level(log::Level::Debug);
    log::set_test_sink([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lk(m_);
      lines_.push_back({level, std::string(message)});
    });
  }
  ~LogCapture() { log::set_test_sink(nullptr); }
  std::vector<Line> at_least(log::Level level) const {
    std::lock_guard lk(m_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.level >= level) out.push_back(l);
    return out;
  }
  std::size_t warnings() const { return at_least(log::Level::Warn).size(); }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

constexpr std::int64_t kDayMs = 86'400'000;

// A row with plausible values, told apart by `id`.
inline Row make_row(std::int64_t time_ms, Route route, std::string model, int status = 200,
                    std::int64_t duration_ms = 100, std::string id = "req") {
  Row r;
  r.time_ms = time_ms;
  r.api = Api::chat;
  r.route = route;
  r.intent = "SHELL";
  r.confidence = 0.8;
  r.model_asked = model;
  r.model_used = status == 0 ? "" : model;
  r.upstream = route == Route::local ? "" : "openai";
  r.status = status;
  r.input_tokens = 100;
  r.output_tokens = 20;
  r.cached_tokens = 5;
  r.duration_ms = duration_ms;
  r.ttfb_ms = duration_ms / 4;
  r.request_id = std::move(id);
  return r;
}

}  // namespace varnhold::ledger::testing
