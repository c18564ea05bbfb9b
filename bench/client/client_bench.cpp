// Load driver for the outgoing client: N coroutines each send POSTs in a loop
// through one shared Client for a fixed time, then the rate is printed. With more than one
// thread, each thread runs its own io_context with its own multi handle (as the server does)
// and the coroutines are spread over them.
//
//   client_bench URL [connections=64] [seconds=5] [threads=1]

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "upstream/http_client.hpp"

namespace asio = boost::asio;
using varnhold::upstream::Client;
using varnhold::upstream::Request;

namespace {

struct Counters {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<long> bytes{0};
  std::atomic<int> running{0};
  std::chrono::steady_clock::time_point end;
  std::vector<std::unique_ptr<asio::io_context>>* contexts = nullptr;
};

asio::awaitable<void> worker(std::shared_ptr<Client> client, std::string url,
                             std::chrono::steady_clock::time_point deadline, Counters& counters) {
  const std::string body = R"({"model":"bench","messages":[{"role":"user","content":"hi"}]})";
  while (std::chrono::steady_clock::now() < deadline) {
    auto transfer = client->start(Request{url, {{"content-type", "application/json"}}, body});
    auto head = co_await transfer->wait_headers();
    if (!head) {
      ++counters.failed;
      continue;
    }
    auto all = co_await transfer->read_all();
    if (!all || transfer->status() != 200) {
      ++counters.failed;
      continue;
    }
    counters.bytes += static_cast<long>(all->size());
    ++counters.done;
  }
  if (--counters.running == 0) {
    counters.end = std::chrono::steady_clock::now();
    for (auto& context : *counters.contexts) context->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [connections] [seconds] [threads] [libcurl]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  // "libcurl": http:// URLs through libcurl too, instead of the Beast HTTP/1.1 engine.
  auto options = varnhold::upstream::shared_options(std::chrono::seconds(30));
  options.libcurl_only = argc > 5 && std::string(argv[5]) == "libcurl";

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < std::max(threads, 1); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(contexts.back()->get_executor());
  }
  auto client = Client::create(executors, options);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  Counters counters;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  counters.running = connections;
  counters.contexts = &contexts;
  counters.end = deadline + std::chrono::seconds(5);
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(*contexts[i % contexts.size()], worker(*client, url, deadline, counters), asio::detached);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < contexts.size(); ++i) pool.emplace_back([&, i] { contexts[i]->run(); });
  // The last worker stops the loops; this bounds a run whose workers hang.
  std::thread stopper([&] {
    std::this_thread::sleep_until(deadline + std::chrono::seconds(5));
    for (auto& context : contexts) context->stop();
  });
  stopper.detach();
  contexts[0]->run();
  for (auto& thread : pool) thread.join();
  double elapsed = std::chrono::duration<double>(counters.end - start).count();
  std::printf("requests %ld failed %ld seconds %.2f req/s %.0f\n", counters.done.load(),
              counters.failed.load(), elapsed, static_cast<double>(counters.done.load()) / elapsed);
  return counters.failed.load() == 0 ? 0 : 1;
}
