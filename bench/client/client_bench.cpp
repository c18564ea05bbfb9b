// Load driver for the outgoing client: N coroutines each send POSTs in a loop
// through one shared Client for a fixed time, then the rate is printed.
//
//   client_bench URL [connections=64] [seconds=5] [threads=1]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.hpp"

namespace asio = boost::asio;
using varnhold::client::Client;
using varnhold::client::Request;

namespace {

struct Counters {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<long> bytes{0};
  std::atomic<int> running{0};
  std::chrono::steady_clock::time_point end;
  asio::io_context* io = nullptr;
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
    counters.io->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [connections] [seconds] [threads]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;

  asio::io_context io(threads);
  auto client = Client::create(io.get_executor(), varnhold::client::shared_options(std::chrono::seconds(30)));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  Counters counters;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  counters.running = connections;
  counters.io = &io;
  counters.end = deadline + std::chrono::seconds(5);
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(io, worker(*client, url, deadline, counters), asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // The last worker stops the loop; this bounds a run whose workers hang.
  std::thread stopper([&] {
    std::this_thread::sleep_until(deadline + std::chrono::seconds(5));
    io.stop();
  });
  stopper.detach();
  io.run();
  for (auto& thread : pool) thread.join();
  double elapsed = std::chrono::duration<double>(counters.end - start).count();
  std::printf("requests %ld failed %ld seconds %.2f req/s %.0f\n", counters.done.load(), counters.failed.load(),
              elapsed, static_cast<double>(counters.done.load()) / elapsed);
  return counters.failed.load() == 0 ? 0 : 1;
}
