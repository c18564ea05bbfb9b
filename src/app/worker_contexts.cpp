/*
 * Runs a set of event loops, each on its own thread, and takes them down in order: stop, join,
 * then shutdown.
 */
#include "app/worker_contexts.hpp"

#include <algorithm>

namespace varnhold::app {

WorkerContexts::WorkerContexts(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    contexts_.push_back(std::make_unique<Context>());
    executors_.push_back(contexts_.back()->get_executor());
    idle_guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

WorkerContexts::~WorkerContexts() {
  stop();
  join();
  idle_guards_.clear();
  for (auto& context : contexts_) context->shutdown();
}

void WorkerContexts::start() {
  // Captures a reference to the vector's element, so contexts_ must not change while threads run.
  for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
}

void WorkerContexts::stop() {
  for (auto& context : contexts_) context->stop();
}

void WorkerContexts::join() {
  for (auto& thread : threads_) thread.join();
  // Makes a second join() harmless, as when the destructor follows Server::run().
  threads_.clear();
}

}  // namespace varnhold::app
