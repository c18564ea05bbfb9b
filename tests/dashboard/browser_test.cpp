// The dashboard page in headless Chromium: it is served over loopback by the real service (its
// routes and transport) from a ledger seeded with known rows (or from memory), runs its own
// fetches, and the DOM it leaves must show the seeded figures, escape every string, and carry
// no page or console error. Screenshots are left in the build folder (dashboard.png,
// dashboard-phone.png, dashboard-dark.png).
#include "dashboard/browser.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "ledger/latency.hpp"
#include "ledger/support.hpp"
#include "proxy/harness.hpp"

namespace varnhold::dashboard::testing {
namespace {

using ledger::Route;
using ledger::Row;
using ledger::testing::kDayMs;
using ledger::testing::make_row;
using varnhold::testing::TestServer;

constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char* kEvilModel = "<img src=x onerror=alert(1)>";

// Seeded rows, relative to the start of today (UTC):
//   today:       90 local (qwen-local, 10 ms), 9 remote gpt-4o (2 s), 1 remote 429: 90% local
//   yesterday:   6 local, 1 remote, 1 remote without an answer: 75% local
//   two days:    1 local, 1 bypass: 50% local
//   3..29 days:  a varying mix of local and remote rows, all answered (for the screenshot)
//   40 days:     1 remote row, outside the 30 days shown
// The newest is "newest".
std::vector<Row> seed_rows() {
  const std::int64_t today = ledger::day_of(ledger::now_ms()) * kDayMs;
  std::vector<Row> rows;
  auto add = [&](std::int64_t day_start, int n, Route route, const std::string& model, int status,
                 std::int64_t ms, const std::string& tag) {
    for (int i = 0; i < n; ++i)
      rows.push_back(make_row(day_start + static_cast<std::int64_t>(rows.size()) * 1000, route, model, status,
                              ms, tag + "-" + std::to_string(i)));
  };
  add(today - 40 * kDayMs, 1, Route::remote, "gpt-4o", 200, 2000, "old");
  const char* const remote_models[] = {"gpt-4o", "claude-sonnet-4", "o3"};
  for (int k = 29; k >= 3; --k) {
    add(today - k * kDayMs, 4 + (k * 7) % 11, Route::local, "qwen-local", 200, 10, "d" + std::to_string(k));
    for (int i = 0; i < 2 + (k * 5) % 6; ++i) {
      Row r = make_row(today - k * kDayMs + 100'000 + i, k % 4 == 0 ? Route::bypass : Route::remote,
                       remote_models[(k + i) % 3], 200, 700 + (k * 397 + i * 911) % 3000,
                       "d" + std::to_string(k) + "r" + std::to_string(i));
      r.input_tokens = 100 + (k * 131 + i * 57) % 900;
      r.output_tokens = 20 + (k * 37) % 200;
      rows.push_back(r);
    }
  }
  add(today - 2 * kDayMs, 1, Route::local, "qwen-local", 200, 10, "d2");
  add(today - 2 * kDayMs, 1, Route::bypass, "gpt-4o-mini", 200, 2000, "d2b");
  add(today - kDayMs, 6, Route::local, "qwen-local", 200, 10, "d1");
  add(today - kDayMs, 1, Route::remote, "gpt-4o", 200, 2000, "d1r");
  add(today - kDayMs, 1, Route::remote, "gpt-4o", 0, 2000, "d1x");
  add(today, 9, Route::remote, "gpt-4o", 200, 2000, "d0r");
  add(today, 1, Route::remote, "gpt-4o", 429, 2000, "d0e");
  add(today, 89, Route::local, "qwen-local", 200, 10, "d0");
  add(today, 1, Route::local, "qwen-local", 200, 10, "newest");
  rows.back().request_id = "newest";
  return rows;
}

std::string iso_day(std::int64_t days_ago) {
  const std::time_t t = (ledger::day_of(ledger::now_ms()) - days_ago) * 86'400;
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&t));
  return buf;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Lines of Chromium's log that report the page's console or a blocked resource.
std::vector<std::string> console_problems(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);)
    if (l.find("CONSOLE") != std::string::npos || l.find("Uncaught") != std::string::npos ||
        l.find("Content Security Policy") != std::string::npos ||
        l.find("Failed to load") != std::string::npos)
      out.push_back(l);
  return out;
}

class DashboardInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = find_chromium();
    if (!found)
      GTEST_FAIL()
          << "chromium not found: install the Debian package chromium (scripts/install-deps.sh --test), "
             "or configure with -DVARNHOLD_SKIP_BROWSER_TESTS=ON to leave this test out";
    chromium_ = *found;
    if (!isolate_network())
      std::cerr
          << "note: no network namespace (needs CAP_SYS_ADMIN); Chromium runs with its network features "
             "off and a dead proxy for anything but loopback\n";
  }

  // The DOM once the page has fetched and drawn (the budget covers the first refreshes).
  std::string rendered(const TestServer& server, const std::string& size = "1280,1000") {
    const auto run = run_chromium(
        chromium_,
        {"--window-size=" + size, "--virtual-time-budget=6000", "--dump-dom", server.url("/dashboard")},
        work_.path(), kLimit);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(console_problems(run.err), std::vector<std::string>{}) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(<main id="app"[^>]*data-state="ready")")))
        << run.out;
    EXPECT_EQ(run.out.find("data-page-errors"), std::string::npos) << "the page reported errors:\n"
                                                                   << run.out;
    return run.out;
  }

  void screenshot(const TestServer& server, const std::string& file, const std::string& size,
                  std::vector<std::string> extra = {}) {
    const auto path = std::filesystem::current_path() / file;
    std::filesystem::remove(path);
    extra.insert(extra.end(), {"--window-size=" + size, "--virtual-time-budget=6000",
                               "--screenshot=" + path.string(), server.url("/dashboard")});
    const auto run = run_chromium(chromium_, extra, work_.path(), kLimit);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::ifstream png(path, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << path;
    EXPECT_GT(std::filesystem::file_size(path), 10'000u) << path;
  }

  std::string chromium_;
  ledger::testing::TempDir work_;
};

TEST_F(DashboardInBrowser, ShowsTheSeededLedgerInChartsAndTables) {
  ledger::testing::LogCapture quiet;
  const TestServer server("ledger: {enabled: true, path: \"" + work_.file("usage.sqlite3") +
                          "\"}\n");
  ledger::Ledger& usage = *server.state().observers->ledger;
  const auto rows = seed_rows();
  for (const Row& r : rows) usage.record(r);
  usage.flush();
  // What the 30 days shown hold, counted here from the rows.
  const std::int64_t first_shown = (ledger::day_of(ledger::now_ms()) - 29) * kDayMs;
  int shown = 0, local = 0;
  ledger::Histogram remote_latency;
  for (const Row& r : rows) {
    if (r.time_ms < first_shown) continue;
    ++shown;
    local += r.route == Route::local;
    if (r.route == Route::remote) ++remote_latency[ledger::latency_bucket(r.duration_ms)];
  }
  ASSERT_LT(shown, 1000);  // printed without a thousands separator
  const std::string dom = rendered(server);

  // The note about the missing ledger is hidden.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<p id="source-note"[^>]*hidden)")));
  // Cards.
  auto card = [&](const std::string& name, const std::string& value) {
    return std::regex_search(dom,
                             std::regex("data-card=\"" + name + "\"[^>]*>.*?class=\"value\">" + value + "<"));
  };
  EXPECT_TRUE(card("requests", std::to_string(shown)));
  EXPECT_TRUE(card("local-requests", std::to_string((200 * local + shown) / (2 * shown)) + "%"));
  // Bars of one day: the chart group of that day holds `what` (a pattern; group 1 is returned).
  auto in_day = [&](int days_ago, const std::string& what) -> std::string {
    std::smatch m;
    const std::regex bar("<g data-day=\"" + iso_day(days_ago) + "\">(?:(?!</g>).)*?" + what);
    return std::regex_search(dom, m, bar) ? m[1].str() : "(none)";
  };
  // Share answered locally: one pair of bars per day with requests.
  auto share = [&](int days_ago, const std::string& series) {
    return in_day(days_ago, "data-series=\"(" + series + "\" data-value=\"\\d+)\"");
  };
  EXPECT_EQ(share(0, "requests"), "requests\" data-value=\"90");
  EXPECT_EQ(share(0, "tokens"), "tokens\" data-value=\"90");
  EXPECT_EQ(share(1, "requests"), "requests\" data-value=\"75");
  EXPECT_EQ(share(2, "requests"), "requests\" data-value=\"50");
  EXPECT_EQ(count(dom, "data-series=\"requests\""), 30u);  // the 40-day-old row is outside the window
  // Tokens per model per day (input 100 + output 20 per row on these days).
  EXPECT_EQ(in_day(0, "data-model=\"qwen-local\" data-value=\"(\\d+)\""), "10800");
  EXPECT_EQ(in_day(0, "data-model=\"gpt-4o\" data-value=\"(\\d+)\""), "1200");
  EXPECT_EQ(in_day(2, "data-model=\"gpt-4o-mini\" data-value=\"(\\d+)\""), "120");
  // Latency per route.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<tr data-route="local">.*?data-p50="10">10 ms<)")));
  EXPECT_TRUE(
      std::regex_search(dom, std::regex("<tr data-route=\"remote\">.*?data-p95=\"" +
                                        std::to_string(ledger::percentile(remote_latency, 0.95)) + "\">")));
  // Errors by kind.
  EXPECT_TRUE(std::regex_search(
      dom,
      std::regex(R"(<tr data-kind="4xx"><td>[^<]*</td><td class="num">1</td><td class="muted">429 ×1<)")));
  EXPECT_TRUE(
      std::regex_search(dom, std::regex(R"(<tr data-kind="none"><td>No answer</td><td class="num">1<)")));
  // The last 100 requests, newest first.
  EXPECT_EQ(count(dom, "data-request-id=\""), 100u);
  EXPECT_LT(dom.find("data-request-id=\"newest\""), dom.find("data-request-id=\"d0-0\""));

  screenshot(server, "dashboard.png", "1000,1320");
  screenshot(server, "dashboard-phone.png", "390,1600");
  screenshot(server, "dashboard-dark.png", "1100,1400", {"--blink-settings=preferredColorScheme=0"});
}

TEST_F(DashboardInBrowser, WithoutTheLedgerShowsWhatTheProcessSawAndSaysHowToKeepHistory) {
  const TestServer server("{}");
  auto& observers = *server.state().observers;
  for (const Row& r : {make_row(ledger::now_ms() - 3000, Route::local, "qwen-local", 200, 15, "m-1"),
                       make_row(ledger::now_ms() - 2000, Route::remote, "gpt-4o", 502, 800, "m-2"),
                       make_row(ledger::now_ms() - 1000, Route::bypass, kEvilModel, 200, 800, "m-3")}) {
    observers.recent.push(r);
    observers.totals.add(r);
  }
  const std::string dom = rendered(server, "390,1200");

  EXPECT_TRUE(
      std::regex_search(dom, std::regex(R"(<p id="source-note" class="note">History needs the ledger)")));
  EXPECT_NE(dom.find("<code>ledger.enabled: true</code>"), std::string::npos);
  EXPECT_EQ(count(dom, "data-request-id=\""), 3u);
  EXPECT_LT(dom.find("data-request-id=\"m-3\""), dom.find("data-request-id=\"m-1\""));
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<tr data-kind="5xx">.*?502 ×1<)")));
  EXPECT_EQ(count(dom, "data-series=\"requests\" data-value=\"33\""), 1u);
  // Markup in a model name stays text: in the table, the chart's tooltips and its legend
  // (attribute values left out of the search: serializers differ there).
  const std::string without_attributes = std::regex_replace(dom, std::regex(R"(="[^"]*")"), "=\"\"");
  EXPECT_EQ(without_attributes.find("<img"), std::string::npos);
  EXPECT_EQ(count(without_attributes, "&lt;img src=x onerror=alert(1)&gt;"), 3u);
}

}  // namespace
}  // namespace varnhold::dashboard::testing
