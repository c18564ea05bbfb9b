#pragma once
// Server assembly: the listening address, the shared client and state, the
// route table; serves until the process is killed.

#include "config/config.hpp"
#include "error/error.hpp"

#include <expected>
#include <memory>

namespace varnhold::app {

class Server {
 public:
  // Parses server.bind, builds the pipeline, the shared HTTP client and the state.
  static std::expected<Server, Error> create(config::Config config);

  // Logs the listening line, binds and serves; returns only with an error.
  Error run();

  // Waits until the usage ledger has written every row of the requests finished so far (at
  // once when it is off). Any thread; for the way out on a signal.
  void flush_ledger() const;

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnhold::app
