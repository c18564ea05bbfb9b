#pragma once
// A FakeServer whose behaviour a test can switch between requests, with helpers for
// the usual answers of a chat completions server (a JSON body, an event stream).

#include "fakes/fake_server.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace varnhold::testing {

class ScriptedServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, FakeConnection&)>;

  explicit ScriptedServer(Handler initial = {})
      : handler_(std::move(initial)), server_([this](const ReceivedRequest& r, FakeConnection& c) {
          Handler h;
          {
            std::lock_guard lock(mutex_);
            h = handler_;
          }
          if (h) h(r, c);
        }) {}

  void set(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  // Answers every request with `status` and `body` (content-type application/json, plus `headers`).
  void respond(unsigned status, std::string body, FakeHeaders headers = {}) {
    headers.emplace(headers.begin(), "content-type", "application/json");
    set([status, body = std::move(body), headers = std::move(headers)](const ReceivedRequest&, FakeConnection& c) {
      c.respond(status, body, headers);
    });
  }
  // Answers every request with an event stream sent in `parts`, a short pause between them.
  void stream(std::vector<std::string> parts, unsigned status = 200) {
    set([parts = std::move(parts), status](const ReceivedRequest&, FakeConnection& c) {
      c.start_chunked(status, {{"content-type", "text/event-stream"}, {"x-request-id", "r1"}});
      for (auto& p : parts) {
        c.write_chunk(p);
        c.sleep(std::chrono::milliseconds(5));
      }
      c.end_chunked();
    });
  }

  FakeServer& server() { return server_; }
  // The last request received (empty when none).
  ReceivedRequest last() const {
    auto all = server_.requests();
    return all.empty() ? ReceivedRequest{} : all.back();
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  FakeServer server_;
};

}  // namespace varnhold::testing
