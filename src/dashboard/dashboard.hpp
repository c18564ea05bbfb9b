#pragma once
// GET /dashboard: one page that shows the usage of the proxy, refreshed every 5 s from two JSON
// endpoints. handle() answers every path under /dashboard from a Source, without sockets:
//   /dashboard, /dashboard/           the page
//   /dashboard/app.js, app.css, icon.svg
//   /dashboard/api/summary?days=N     per day, route and model: requests and tokens; latency
//                                     per route; errors per status (N: 1..365, default 30)
//   /dashboard/api/recent?limit=N     the newest requests first (N: 1..1000, default 100)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/memory.hpp"

namespace varnhold::dashboard {

// Where the figures come from: the ledger file, or memory since start-up because the ledger is
// off or could not be opened.
enum class History { ledger, memory, unavailable };

class Source {
 public:
  virtual ~Source() = default;
  virtual History history() const = 0;
  // May throw std::exception; the endpoint then answers 500 with the message.
  virtual ledger::Summary summary(int days, std::int64_t now_ms) const = 0;
  virtual std::vector<ledger::Row> recent(int limit) const = 0;
  // Unix ms the figures start at when they do not come from the ledger (start-up).
  virtual std::optional<std::int64_t> since_ms() const { return std::nullopt; }
  virtual std::uint64_t dropped_rows() const { return 0; }
};

class LedgerSource final : public Source {
 public:
  explicit LedgerSource(const ledger::Ledger& ledger) : ledger_(ledger) {}
  History history() const override { return History::ledger; }
  ledger::Summary summary(int days, std::int64_t now_ms) const override;
  std::vector<ledger::Row> recent(int limit) const override;
  std::uint64_t dropped_rows() const override;

 private:
  const ledger::Ledger& ledger_;
};

class MemorySource final : public Source {
 public:
  MemorySource(const ledger::RecentRing& ring, const ledger::LiveTotals& totals,
               History history = History::memory, std::uint64_t dropped_rows = 0)
      : ring_(ring), totals_(totals), history_(history), dropped_(dropped_rows) {}
  History history() const override { return history_; }
  ledger::Summary summary(int days, std::int64_t now_ms) const override;
  std::vector<ledger::Row> recent(int limit) const override;
  std::optional<std::int64_t> since_ms() const override { return totals_.started_ms(); }
  std::uint64_t dropped_rows() const override { return dropped_; }

 private:
  const ledger::RecentRing& ring_;
  const ledger::LiveTotals& totals_;
  History history_;
  std::uint64_t dropped_;
};

// The ledger when there is one and it is open, else memory, telling the page why.
// Make one per request: it reads the ledger's dropped-row count when made.
std::unique_ptr<Source> choose_source(const ledger::Ledger* ledger, const ledger::RecentRing& ring,
                                      const ledger::LiveTotals& totals);

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // to add to the response
};

// True for /dashboard and every path below it (query ignored).
bool is_dashboard_path(std::string_view path_and_query) noexcept;

// The answer to a GET (or HEAD) of `path_and_query`. Unknown paths under /dashboard: 404;
// a bad parameter: 400; a failing source: 500; errors as {"error":{"code":..,"message":..}}.
Answer handle(std::string_view path_and_query, const Source& source, std::int64_t now_ms = ledger::now_ms());

}  // namespace varnhold::dashboard
