#pragma once
// In-process Varnhold for end-to-end tests: the real routes and transport on an
// ephemeral loopback port, worker threads, a log capture, and a small blocking
// HTTP client (libcurl easy) to talk to it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "proxy/routes.hpp"
#include "proxy/state.hpp"
#include "app/worker_contexts.hpp"

namespace varnhold::testing {

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "LEVEL message"
  // Lines containing `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class TestServer {
 public:
  // `yaml` is the configuration text; it must parse and validate.
  explicit TestServer(std::string_view yaml);
  ~TestServer();

  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  const proxy::State& state() const { return routes_->state(); }
  std::string stats() const;

 private:
  // One io_context per worker thread, as the server runs them; declared first so that
  // everything bound to them goes before them.
  app::WorkerContexts workers_{2};
  std::shared_ptr<proxy::Routes> routes_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

struct HttpResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::string error;  // libcurl's error text when the exchange failed
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  std::string method = "POST";
  std::vector<std::string> headers = {"content-type: application/json"};
  bool http2 = false;  // prior knowledge
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

HttpResult http(const std::string& url, std::string_view body = {}, const HttpOptions& options = {});

// A JSON chat request for `model` with one user message `text`.
std::string chat_body(std::string_view model, std::string_view text, bool stream = false);

}  // namespace varnhold::testing
