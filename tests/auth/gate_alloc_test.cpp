// Counts heap allocations through a replaced global operator new, to show that checking a
// key, right or wrong, allocates nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "auth/gate.hpp"
#include "auth/temp_dir.hpp"

namespace {
std::atomic<bool> g_counting{false};
// Counts for the whole process while g_counting is set, whichever thread allocates.
std::atomic<std::size_t> g_allocations{0};

void* counted(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion, while operator new must return a
  // usable pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The function is noexcept, so a bad_alloc that escaped would end the program; it becomes the null
// that nothrow callers test for.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory now comes from malloc, so every replaced form of delete has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace varnhold::auth {
namespace {

TEST(GateAllocations, KeyChecksAllocateNothing) {
  testing::TempDir dir;
  config::AuthConfig auth;
  auth.mode = "keys";
  auth.keys_path = (dir.path() / "keys.sqlite3").string();
  std::string key;
  {
    auto store = KeyStore::open(*auth.keys_path);
    ASSERT_TRUE(store.has_value());
    // `key` ends as the text of "c", the last one added. Limits of a million keep the 101
    // admissions and 2,000 tokens below from being refused for use.
    for (const char* name : {"a", "b", "c"}) key = store->add(name, {{}, 1'000'000, 1'000'000, std::nullopt}, Clock::now()).value();
  }
  auto gate = Gate::open(auth, Gate::Options{std::chrono::hours(1)});
  ASSERT_TRUE(gate.has_value());
  std::string wrong = key;
  // Picks a character that is sure to differ, so the wrong key keeps the length of the right one.
  wrong[10] = wrong[10] == 'x' ? 'y' : 'x';
  // The header strings are built before counting starts, because joining them allocates.
  const std::string bearer_wrong = "Bearer " + wrong;
  const std::string bearer_right = "Bearer " + key;
  const std::string oversized(600, 'v');
  const auto now = Clock::now();
  // Once before counting: first calls may set up library state.
  (void)(*gate)->admit(bearer_wrong, std::nullopt, now);
  (void)(*gate)->admit(bearer_right, std::nullopt, now);

  g_allocations = 0;
  g_counting = true;
  // Each round adds five refusals, four from admit and one from allow_model, and one admission:
  // 500 and 100 after 100 rounds. Without these totals, calls that took an unexpected path could
  // still pass the allocation check.
  std::size_t refused = 0, admitted = 0;
  for (int i = 0; i < 100; ++i) {
    refused += !(*gate)->admit(bearer_wrong, std::nullopt, now).has_value();
    refused += !(*gate)->admit(std::nullopt, wrong, now).has_value();
    refused += !(*gate)->admit(std::nullopt, std::nullopt, now).has_value();
    refused += !(*gate)->admit(oversized, std::nullopt, now).has_value();
    if (auto p = (*gate)->admit(bearer_right, std::nullopt, now)) {
      ++admitted;
      refused += !(*gate)->allow_model(*p, "remote-model", false).has_value();
      (*gate)->add_tokens(*p, 10, 10, now);
    }
  }
  // Counting stops before the expectations, which may allocate on their own.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_EQ(refused, 500u);
  EXPECT_EQ(admitted, 100u);
}

}  // namespace
}  // namespace varnhold::auth
