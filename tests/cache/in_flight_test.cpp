/*
 * Checks that identical requests running at once share one answer. The first to join a key gets a
 * Leader with a ticket; later ones wait as followers until the ticket finishes, is dropped, or
 * their own timeout runs out. A Follower holding an entry uses the leader's answer, and one
 * without an entry must go on alone. Joins run as coroutines on two loop threads, while the test
 * thread watches them through futures.
 */
#include "cache/in_flight.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace varnhold::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two event loops, each on its own thread, as the server's workers are.
class InFlightTest : public ::testing::Test {
 protected:
  // The work guards are members and so exist before this body starts the threads; without them
  // run() could return at once for lack of work.
  InFlightTest() {
    for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { loops_[i].run(); });
  }
  // The guards must go first: run() returns only once nothing keeps its loop busy, so joining
  // before the reset would hang.
  ~InFlightTest() override {
    for (auto& g : guards_) g.reset();
    for (auto& t : threads_) t.join();
  }

  // Only schedules the join on the chosen loop. It may not have reached flight when this returns,
  // which is why tests call wait_for_followers before relying on it.
  std::future<InFlight::Role> join(int loop, std::chrono::milliseconds timeout) {
    return asio::co_spawn(loops_[loop], flight.join(key, timeout), asio::use_future);
  }

  // Waits until `n` followers wait on the key.
  void wait_for_followers(std::size_t n) {
    // Polls for at most about 500 × 2 ms = 1 s. The check afterwards wants exactly n, so too many
    // followers fail as well.
    for (int i = 0; i < 500 && flight.followers(key) < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(flight.followers(key), n);
  }

  InFlight flight;
  const Key key = *make_key({.door = "chat", .target = "local", .model = "m", .credential = "", .body = "{}",
                             .extra_headers = {}});

 private:
  asio::io_context loops_[2];
  asio::executor_work_guard<asio::io_context::executor_type> guards_[2] = {asio::make_work_guard(loops_[0]),
                                                                           asio::make_work_guard(loops_[1])};
  std::thread threads_[2];
};

TEST_F(InFlightTest, TenIdenticalRequestsMakeOneLeaderAndNineFollowersShareItsEntry) {
  std::vector<std::future<InFlight::Role>> roles;
  // Five requests go to each loop, so the sharing has to work across threads. Any of the ten may
  // become the leader.
  for (int i = 0; i < 10; ++i) roles.push_back(join(i % 2, 10'000ms));
  wait_for_followers(9);

  std::optional<InFlight::Leader> leader;
  for (auto& role : roles) {
    // No ticket has finished and the 10 s timeout is far off, so a future that is ready here
    // belongs to the leader.
    if (role.wait_for(0s) != std::future_status::ready) continue;
    auto got = role.get();
    ASSERT_TRUE(std::holds_alternative<InFlight::Leader>(got));
    ASSERT_FALSE(leader) << "a second leader";
    leader.emplace(std::get<InFlight::Leader>(std::move(got)));
  }
  ASSERT_TRUE(leader);
  Entry entry;
  entry.body = "answer";
  leader->ticket.finish(entry);

  int followers = 0;
  for (auto& role : roles) {
    // get() above left the leader's future invalid, so this skips it and counts the followers
    // alone.
    if (!role.valid()) continue;
    ASSERT_EQ(role.wait_for(5s), std::future_status::ready);
    const auto got = role.get();
    ASSERT_TRUE(std::holds_alternative<InFlight::Follower>(got));
    const auto& shared = std::get<InFlight::Follower>(got).entry;
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->body, "answer");
    ++followers;
  }
  EXPECT_EQ(followers, 9);
  // A finished key must not stay behind, or later requests would join a call that is over.
  EXPECT_EQ(flight.size(), 0u);
}

TEST_F(InFlightTest, FollowersGoOnAloneWhenTheLeaderFailsOrTakesTooLong) {
  auto first = join(0, 10'000ms).get();
  ASSERT_TRUE(std::holds_alternative<InFlight::Leader>(first));

  auto patient = join(1, 10'000ms);
  // Gives up after 30 ms while the leader still holds its ticket, without disturbing the patient
  // follower on the other loop.
  auto hasty = join(0, 30ms);
  const auto timed_out = hasty.get();  // the leader is still going
  ASSERT_TRUE(std::holds_alternative<InFlight::Follower>(timed_out));
  EXPECT_FALSE(std::get<InFlight::Follower>(timed_out).entry);
  wait_for_followers(1);  // the hasty one left

  // Assigning another alternative destroys the Leader in the variant and its ticket with it. The
  // patient follower must then be woken long before its 10 s are up.
  first = InFlight::Follower{};  // the leader's ticket goes without an answer
  ASSERT_EQ(patient.wait_for(5s), std::future_status::ready);
  const auto alone = patient.get();
  ASSERT_TRUE(std::holds_alternative<InFlight::Follower>(alone));
  EXPECT_FALSE(std::get<InFlight::Follower>(alone).entry);

  // The key is free again: the next request leads.
  EXPECT_TRUE(std::holds_alternative<InFlight::Leader>(join(1, 10'000ms).get()));
}

}  // namespace
}  // namespace varnhold::cache
