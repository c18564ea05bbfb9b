// The dashboard's handler without sockets: paths, parameters, JSON and failures.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <stdexcept>

#include "dashboard/dashboard.hpp"
#include "ledger/support.hpp"

namespace varnhold::dashboard {
namespace {

using ledger::Route;
using ledger::testing::kDayMs;
using ledger::testing::make_row;

// Returns fixed figures and remembers what it was asked for.
class FakeSource final : public Source {
 public:
  History history() const override { return History::memory; }
  // Returns the fixed figures but works out the day range from the arguments, so a test can check
  // the dates. The failure check comes first, so a failing call leaves asked_days untouched.
  ledger::Summary summary(int days, std::int64_t now) const override {
    if (fail) throw std::runtime_error("disk I/O error");
    asked_days = days;
    auto [first, last] = ledger::window(days, now);
    ledger::Summary s = fixed;
    s.first_day = first;
    s.last_day = last;
    return s;
  }
  std::vector<ledger::Row> recent(int limit) const override {
    if (fail) throw std::runtime_error("disk I/O error");
    asked_limit = limit;
    return rows;
  }
  std::optional<std::int64_t> since_ms() const override { return 1'700'000'000'000; }
  std::uint64_t dropped_rows() const override { return 7; }

  ledger::Summary fixed;
  std::vector<ledger::Row> rows;
  bool fail = false;
  // Mutable because the overridden methods are const. -1 means never asked; the accepted values in
  // these tests are 1 or more, so the two cannot be confused.
  mutable int asked_days = -1, asked_limit = -1;
};

// The encoding flag makes invalid UTF-8 a parse error, which the default flags would let through.
// EXPECT is used because the fatal ASSERT macros do not compile in a function that returns a
// value.
rapidjson::Document parse(const Answer& a) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(a.body.data(), a.body.size());
  EXPECT_FALSE(d.HasParseError()) << a.body;
  return d;
}

// Gives the first header with exactly this name, or an empty string, so a missing header fails a
// comparison with a wanted value.
std::string header(const Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

TEST(DashboardHandler, ServesThePageAndItsFilesUnderDashboard) {
  FakeSource source;
  struct Case {
    const char* path;
    unsigned status;
    // Compared as a prefix, so a charset after the type does not matter.
    const char* type_prefix;
    const char* contains;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/dashboard", 200, "text/html", "<script src=\"/dashboard/app.js\""},
           {"/dashboard/?days=7", 200, "text/html", "id=\"recent\""},
           {"/dashboard/app.js", 200, "text/javascript", "textContent"},
           {"/dashboard/app.css", 200, "text/css", "prefers-color-scheme: dark"},
           {"/dashboard/icon.svg", 200, "image/svg+xml", "<svg"},
           {"/dashboard/nothing", 404, "text/plain", ""},
           {"/dashboard/api/nothing", 404, "application/json", "NOT_FOUND"},
       }) {
    SCOPED_TRACE(c.path);
    const Answer a = handle(c.path, source);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.content_type.starts_with(c.type_prefix)) << a.content_type;
    EXPECT_NE(a.body.find(c.contains), std::string::npos);
    EXPECT_EQ(header(a, "Cache-Control"), "no-store");
  }
  const std::string policy = header(handle("/dashboard", source), "Content-Security-Policy");
  // Gives the next check its meaning: the search for unsafe-inline would also pass if there were
  // no policy at all.
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  // The page puts no server data into markup.
  EXPECT_EQ(handle("/dashboard/app.js", source).body.find("innerHTML"), std::string::npos);

  // The prefix has to end at a path boundary or a query: /dashboard?x=1 matches, /dashboardx does
  // not.
  for (const auto& [path, under] :
       std::initializer_list<std::pair<const char*, bool>>{{"/dashboard", true},
                                                           {"/dashboard?x=1", true},
                                                           {"/dashboard/api/recent", true},
                                                           {"/dashboardx", false},
                                                           {"/v1/dashboard", false},
                                                           {"/", false}})
    EXPECT_EQ(is_dashboard_path(path), under) << path;
}

TEST(DashboardHandler, ClampsNumbersAndRefusesGarbageWith400) {
  struct Case {
    const char* query;
    int days;  // -1: refused
  };
  // Values are percent-decoded before they are read as numbers: %33%30 becomes 30 and %2B3 becomes
  // +3, which counts as 3, while a bare + turns into a space and is refused. Whole numbers outside
  // 1 to 365 are clamped, even one too long for 64 bits. A repeated parameter is refused instead
  // of one of its values being picked.
  for (const Case& c : std::initializer_list<Case>{{"", 30},
                                                   {"days=7", 7},
                                                   {"other=x&days=12", 12},
                                                   {"days=0", 1},
                                                   {"days=-5", 1},
                                                   {"days=%2B3", 3},
                                                   {"days=+3", -1},  // "+" is a space
                                                   {"days=366", 365},
                                                   {"days=99999999999999999999", 365},
                                                   {"days=%33%30", 30},
                                                   {"days=abc", -1},
                                                   {"days=", -1},
                                                   {"days", -1},
                                                   {"days=1.5", -1},
                                                   {"days=7%", -1},
                                                   {"days=%zz", -1},
                                                   {"days=3&days=4", -1}}) {
    SCOPED_TRACE(c.query);
    // New for each query, so asked_days starts at -1 and carries nothing over from the case
    // before.
    FakeSource source;
    const Answer a = handle(std::string("/dashboard/api/summary?") + c.query, source);
    const auto json = parse(a);
    if (c.days < 0) {
      EXPECT_EQ(a.status, 400u);
      EXPECT_STREQ(json["error"]["code"].GetString(), "INVALID_PARAMETER");
      EXPECT_NE(std::string(json["error"]["message"].GetString()).find("days"), std::string::npos);
      // Still -1, which shows that a bad parameter is refused before the source is asked.
      EXPECT_EQ(source.asked_days, -1);
    } else {
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(source.asked_days, c.days);
      // The reply repeats the clamped number, not the one in the query: 366 gives 365 both here
      // and at the source.
      EXPECT_EQ(json["days"].GetInt(), c.days);
    }
  }
  // Here -1 serves twice: it marks the refused case, and it is what asked_limit keeps when the
  // source is not called. 5000 is cut to 1000, and 0 is raised to 1.
  for (const auto& [query, limit] : std::initializer_list<std::pair<const char*, int>>{
           {"", 100}, {"limit=5", 5}, {"limit=0", 1}, {"limit=5000", 1000}, {"limit=ten", -1}}) {
    FakeSource source;
    const Answer a = handle(std::string("/dashboard/api/recent?") + query, source);
    EXPECT_EQ(a.status, limit < 0 ? 400u : 200u) << query;
    EXPECT_EQ(source.asked_limit, limit) << query;
  }
}

TEST(DashboardHandler, SummaryAndRecentCarryEveryFigureAsValidJson) {
  FakeSource source;
  // Markup, quotes, a backslash, a line break and non-ASCII letters: the body is valid JSON only
  // if these are escaped properly, and the text must come back unchanged.
  const std::string evil = "<img src=x onerror=alert(1)> \"quoted\" \\ line\nbreak ünï";
  // The values are day, route, model, requests, then input, output and cached tokens. Day 20'000
  // counted from 1970 is 2024-10-04.
  source.fixed.usage = {{20'000, Route::local, evil, 3, 300, 60, 15}};
  source.fixed.latency = {{Route::remote, 4, 120, 2016}};
  source.fixed.errors = {{0, 1}, {429, 2}};
  ledger::Row with_nulls = make_row(1'765'000'000'000, Route::bypass, evil, 0, 30, "id-2");
  // Cleared so that the reply has to say null; a 0 would read as a measured value.
  with_nulls.confidence.reset();
  with_nulls.ttfb_ms.reset();
  source.rows = {make_row(1'765'000'000'123, Route::local, "qwen", 200, 40, "id-1"), with_nulls};

  // Passed in so that the dates do not depend on the clock. With both ends counted, 11 days ending
  // on day 20'010 start on 20'010 - 10 = 20'000.
  const std::int64_t now = 20'010 * kDayMs + 5;  // 2024-10-14
  const auto s = parse(handle("/dashboard/api/summary?days=11", source, now));
  EXPECT_STREQ(s["history"].GetString(), "memory");
  EXPECT_STREQ(s["first_day"].GetString(), "2024-10-04");
  EXPECT_STREQ(s["last_day"].GetString(), "2024-10-14");
  EXPECT_EQ(s["since"].GetInt64(), 1'700'000'000'000);
  EXPECT_EQ(s["dropped_rows"].GetInt(), 7);
  const auto& u = s["usage"][0];
  EXPECT_STREQ(u["day"].GetString(), "2024-10-04");
  EXPECT_STREQ(u["route"].GetString(), "local");
  EXPECT_EQ(u["model"].GetString(), evil);
  EXPECT_EQ(u["requests"].GetInt(), 3);
  EXPECT_EQ(u["input_tokens"].GetInt(), 300);
  EXPECT_EQ(u["output_tokens"].GetInt(), 60);
  EXPECT_EQ(u["cached_tokens"].GetInt(), 15);
  EXPECT_STREQ(s["latency"][0]["route"].GetString(), "remote");
  EXPECT_EQ(s["latency"][0]["p50_ms"].GetInt(), 120);
  EXPECT_EQ(s["latency"][0]["p95_ms"].GetInt(), 2016);
  EXPECT_EQ(s["errors"].Size(), 2u);
  EXPECT_EQ(s["errors"][1]["status"].GetInt(), 429);
  EXPECT_EQ(s["errors"][1]["requests"].GetInt(), 2);

  const auto r = parse(handle("/dashboard/api/recent?limit=2", source));
  ASSERT_EQ(r["requests"].Size(), 2u);
  const auto& first = r["requests"][0];
  EXPECT_EQ(first["time"].GetInt64(), 1'765'000'000'123);
  // The test sets no api, intent, confidence or token counts on this row; the values expected here
  // are those make_row fills in.
  EXPECT_STREQ(first["api"].GetString(), "chat");
  EXPECT_STREQ(first["route"].GetString(), "local");
  EXPECT_STREQ(first["intent"].GetString(), "SHELL");
  EXPECT_DOUBLE_EQ(first["confidence"].GetDouble(), 0.8);
  EXPECT_STREQ(first["model_used"].GetString(), "qwen");
  EXPECT_EQ(first["status"].GetInt(), 200);
  EXPECT_EQ(first["input_tokens"].GetInt(), 100);
  EXPECT_EQ(first["output_tokens"].GetInt(), 20);
  EXPECT_EQ(first["cached_tokens"].GetInt(), 5);
  EXPECT_EQ(first["duration_ms"].GetInt(), 40);
  EXPECT_EQ(first["ttfb_ms"].GetInt(), 10);
  EXPECT_STREQ(first["request_id"].GetString(), "id-1");
  const auto& second = r["requests"][1];
  EXPECT_TRUE(second["confidence"].IsNull());
  EXPECT_TRUE(second["ttfb_ms"].IsNull());
  EXPECT_EQ(second["model_asked"].GetString(), evil);
  EXPECT_STREQ(second["model_used"].GetString(), "");
  EXPECT_EQ(second["status"].GetInt(), 0);
}

TEST(DashboardHandler, AFailingSourceIsA500WithItsReason) {
  FakeSource source;
  // Makes both data calls throw. The handler has to turn the exception into an answer, with the
  // exception's text inside the message.
  source.fail = true;
  for (const char* path : {"/dashboard/api/summary", "/dashboard/api/recent"}) {
    const Answer a = handle(path, source);
    EXPECT_EQ(a.status, 500u) << path;
    const auto json = parse(a);
    EXPECT_STREQ(json["error"]["code"].GetString(), "LEDGER_ERROR");
    EXPECT_NE(std::string(json["error"]["message"].GetString()).find("disk I/O error"), std::string::npos);
  }
}

TEST(DashboardSources, TheLedgerWhenOpenElseMemorySayingWhy) {
  ledger::RecentRing ring;
  ledger::LiveTotals live;
  // The request ids say where each row was put, so the checks below can tell which source
  // answered.
  const auto row = make_row(ledger::now_ms(), Route::local, "qwen", 200, 10, "in-memory");
  ring.push(row);
  live.add(row);

  const auto off = choose_source(nullptr, ring, live);
  EXPECT_EQ(off->history(), History::memory);
  EXPECT_EQ(off->recent(10).at(0).request_id, "in-memory");
  EXPECT_EQ(off->summary(1, ledger::now_ms()).usage.at(0).requests, 1);
  EXPECT_TRUE(off->since_ms().has_value());

  // Declared before the ledgers, so it is destroyed after them and the directory object outlives
  // their use of its files.
  ledger::testing::TempDir dir;
  ledger::testing::LogCapture quiet;
  auto open = ledger::Ledger::open({.enabled = true, .path = dir.file("u.sqlite3")});
  open->record(make_row(ledger::now_ms(), Route::remote, "gpt-4o", 200, 10, "on-disk"));
  open->flush();
  const auto on = choose_source(open.get(), ring, live);
  EXPECT_EQ(on->history(), History::ledger);
  EXPECT_EQ(on->recent(10).at(0).request_id, "on-disk");
  EXPECT_FALSE(on->since_ms().has_value());

  // The temporary stream closes at the end of this statement, so the bytes are written before
  // open() looks at them. A run of the letter j lacks the header of an SQLite database.
  std::ofstream(dir.file("junk")) << std::string(4096, 'j');
  auto broken = ledger::Ledger::open({.enabled = true, .path = dir.file("junk")});
  // open() returned an object even for the junk file, which lets choose_source tell an unavailable
  // ledger from one that is switched off. This row cannot be stored and is the one dropped_rows()
  // counts below.
  broken->record(row);
  const auto fallback = choose_source(broken.get(), ring, live);
  EXPECT_EQ(fallback->history(), History::unavailable);
  EXPECT_EQ(fallback->recent(10).at(0).request_id, "in-memory");
  EXPECT_EQ(fallback->dropped_rows(), 1u);
}

}  // namespace
}  // namespace varnhold::dashboard
