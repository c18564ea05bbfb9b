#pragma once
// The worker threads' event loops: one io_context per thread, so that a connection, its
// handlers and its upstream transfers stay on the thread that accepted it. Owns the
// contexts and their threads. Objects bound to one context may be owned by handlers of
// another (the shared client's pools, reached through the routes a connection holds), so
// destruction first shuts every context down, which destroys what their pending handlers
// own while every context still exists, and only then destroys the contexts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace varnhold::app {

class WorkerContexts {
 public:
  explicit WorkerContexts(unsigned count);
  ~WorkerContexts();
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;

  // One per context, in order; the first also runs background tasks and the acceptor.
  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }
  boost::asio::io_context& front() { return *contexts_.front(); }

  // Runs every context on a thread of its own until stop().
  void start();
  // Makes every context return from running; safe from any thread, also from a handler.
  void stop();
  // Waits for the threads started by start() to end.
  void join();

 private:
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::any_io_executor> executors_;
  // Keep idle contexts running until stop().
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_guards_;
  std::vector<std::thread> threads_;
};

}  // namespace varnhold::app
