/*
 * Admits or refuses requests by access key, looking keys up in a table held by an atomic shared
 * pointer. A request passes admit(), and the Principal it gets is what allow_model() and
 * add_tokens() work on; it keeps its table alive. Reloading the table and writing counted use back
 * to the file happen under file_m_, while lookups take no such lock and go on with the previous
 * table until the new one is stored. The KeyUse counters of an unchanged key pass from table to
 * table, so its limits outlive a reload.
 */
#include "auth/gate.hpp"

#include <algorithm>
#include <unordered_map>

#include "auth/key_text.hpp"
#include "log/log.hpp"

namespace varnhold::auth {

namespace {

std::chrono::sys_days day_of(Clock::time_point t) noexcept {
  // Days begin at midnight UTC; floor also rounds times before the epoch down.
  return std::chrono::floor<std::chrono::days>(t);
}

std::int64_t nanos(Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Gate::Gate(KeyStore store, Options options) : options_(options), store_(std::move(store)) {}

Gate::~Gate() {
  // flush_use() expects the lock, even with no other user left.
  std::lock_guard lock(file_m_);
  if (auto flushed = flush_use(); !flushed)
    log::warn(log::kServer, "Access keys: use not written: {}", flushed.error());
}

std::expected<std::shared_ptr<Gate>, std::string> Gate::open(const config::AuthConfig& auth, Options options) {
  if (auth.mode != "keys")
    return std::unexpected("access keys are only checked with auth.mode: keys, not " + auth.mode);
  auto path = keys_path(auth);
  if (!path) return std::unexpected(std::move(path.error()));
  auto store = KeyStore::open(*path);
  if (!store) return std::unexpected(std::move(store.error()));
  std::shared_ptr<Gate> gate(new Gate(std::move(*store), options));
  // Declared after gate so that it is released first: if loading fails, gate is destroyed on
  // return, and ~Gate locks the same mutex.
  std::lock_guard lock(gate->file_m_);
  auto loaded = gate->reload(true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Counts the load just done as a poll, so the first request does not repeat it.
  gate->last_poll_ns_.store(nanos(Clock::now()), std::memory_order_relaxed);
  return gate;
}

// `file_m_` held.
std::expected<bool, std::string> Gate::reload(bool seed_from_file) {
  // Read before the rows: a write that lands between the two is then at worst loaded again on the
  // next poll, where the reverse order could miss it.
  auto version = store_.data_version();
  if (!version) return std::unexpected(std::move(version.error()));
  const auto previous = table_.load();
  if (previous && *version == version_) return false;
  auto records = store_.load_all();
  if (!records) return std::unexpected(std::move(records.error()));

  const auto today = day_of(Clock::now());
  std::unordered_map<std::string, std::uint64_t> seeded;
  // Only at opening, so that a restart does not reset today's token counts. Later reloads take
  // them from the previous table.
  if (seed_from_file) {
    auto tokens = store_.tokens_on(today);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    seeded.insert(tokens->begin(), tokens->end());
  }
  std::vector<std::shared_ptr<KeyUse>> uses;
  uses.reserve(records->size());
  for (const KeyRecord& r : *records) {
    std::shared_ptr<KeyUse> use;
    if (previous) {
      // Name and digest must both match. The old and new tables then share one KeyUse, so requests
      // still holding the old table count towards the same limits. A name given a new key starts
      // with fresh counters.
      if (const auto i = previous->find_name(r.name); i && previous->record(*i).digest == r.digest)
        use = previous->shared_use(*i);
    }
    if (!use) {
      const auto found = seeded.find(r.name);
      use = std::make_shared<KeyUse>(today, found == seeded.end() ? 0 : found->second);
    }
    uses.push_back(std::move(use));
  }
  auto table = std::make_shared<const KeyTable>(std::move(*records), std::move(uses));
  table_.store(std::move(table));
  // Set only after the new table is in place; a failure above leaves the old table and version,
  // and the next poll tries again.
  version_ = *version;
  return true;
}

std::expected<void, std::string> Gate::flush_use() {
  const auto table = table_.load();
  if (!table) return {};
  std::vector<PendingUse> pending;
  std::vector<UseDelta> deltas;
  std::vector<std::uint32_t> owners;
  for (std::uint32_t i = 0; i < table->size(); ++i) {
    const std::size_t before = pending.size();
    table->use(i).take_pending(pending);
    // Remembers which key each pending entry came from: two entries from key 0 and one from key 2
    // give owners 0, 0, 2.
    for (std::size_t k = before; k < pending.size(); ++k) owners.push_back(i);
  }
  if (pending.empty()) return {};
  deltas.reserve(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k)
    deltas.push_back({table->record(owners[k]).name, pending[k].day, pending[k].requests, pending[k].tokens});
  auto written = store_.add_use(deltas);
  if (!written) {
    // Gives the counts taken above back to their keys, so that a later flush can write them.
    for (std::size_t k = 0; k < pending.size(); ++k) table->use(owners[k]).restore_pending(pending[k]);
  }
  return written;
}

std::expected<bool, std::string> Gate::check_file() {
  std::lock_guard lock(file_m_);
  return check_file_locked();
}

std::expected<bool, std::string> Gate::check_file_locked() {
  auto reloaded = reload(false);
  if (!reloaded) {
    // Logs the first failure of a run of them; the flag also lets the recovery be logged once.
    if (!reload_failing_)
      log::warn(log::kServer, "Access keys: cannot read the keys file; the keys read before stay in force: {}",
                reloaded.error());
    reload_failing_ = true;
    return reloaded;
  }
  if (reload_failing_) log::info(log::kServer, "Access keys: the keys file can be read again");
  reload_failing_ = false;
  if (*reloaded) log::info(log::kServer, "Access keys: the keys file changed; {} keys read", table_.load()->size());
  // Reached whether or not the table changed, so use is written on each poll that can read the
  // file.
  if (auto flushed = flush_use(); !flushed) return std::unexpected(std::move(flushed.error()));
  return reloaded;
}

void Gate::refresh(Clock::time_point now) {
  const std::int64_t now_ns = nanos(now);
  std::int64_t last = last_poll_ns_.load(std::memory_order_relaxed);
  // With 250 ms and a last poll at 1000 ms, a call at 1249 ms returns and one at 1250 ms goes on.
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.poll_interval).count();
  // A clock set back also counts as due, rather than waiting for it to catch up.
  if (now_ns - last < interval && now_ns >= last) return;
  // Of several threads that find the poll due, one wins the exchange and the others carry on with
  // the current table.
  if (!last_poll_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) return;
  // Does not wait when another thread is at the file. The interval has been claimed all the same,
  // so the next look comes after another one.
  std::unique_lock lock(file_m_, std::try_to_lock);
  if (lock.owns_lock()) (void)check_file_locked();
}

Refusal Gate::refuse_unkeyed(RefusalKind kind) noexcept {
  unkeyed_refused_.fetch_add(1, std::memory_order_relaxed);
  return make_refusal(kind);
}

std::expected<Principal, Refusal> Gate::admit(std::optional<std::string_view> authorization,
                                              std::optional<std::string_view> x_api_key, Clock::time_point now) {
  refresh(now);
  const Presented presented = presented_key(authorization, x_api_key);
  if (presented.kind == Presented::Kind::Missing) return std::unexpected(refuse_unkeyed(RefusalKind::Missing));
  // Refused before any hashing, with the same answer as a key that is not in the table.
  if (presented.kind == Presented::Kind::Oversized || !presented.key.starts_with(kKeyPrefix))
    return std::unexpected(refuse_unkeyed(RefusalKind::Unknown));

  const Digest digest = sha256(presented.key);
  // Loaded once and held: the index is valid only in this table, and a reload may swap in another
  // at any moment.
  std::shared_ptr<const KeyTable> table = table_.load();
  const auto index = table->find(digest);
  if (!index) return std::unexpected(refuse_unkeyed(RefusalKind::Unknown));

  const KeyRecord& record = table->record(*index);
  KeyUse& use = table->use(*index);
  const auto refuse = [&](RefusalKind kind, std::optional<std::uint64_t> retry_after = std::nullopt) {
    use.note_refused();
    return std::unexpected(make_refusal(kind, retry_after));
  };
  // Revoked and expired keys are turned away before use.admit(), so they use up none of their
  // limits.
  if (record.revoked) return refuse(RefusalKind::Revoked);
  // The expiry day itself is already refused: a key that expires on the 10th is last admitted on
  // the 9th.
  if (record.expires && day_of(now) >= *record.expires) return refuse(RefusalKind::Expired);
  if (const auto hit = use.admit(record.rpm, record.daily_tokens, now))
    return refuse(hit->kind == LimitHit::Kind::Rpm ? RefusalKind::RateLimited : RefusalKind::TokensSpent,
                  hit->retry_after_secs);
  // The name and record point into the table, which the moved shared pointer keeps alive; a
  // Principal must not be stripped of it.
  return Principal{record.name, &record, std::move(table), *index};
}

std::expected<void, Refusal> Gate::allow_model(const Principal& principal, std::string_view model,
                                               bool local_route) const {
  if (model_allowed(principal.record->models, model, local_route)) return {};
  // The request was already counted by admit(); this adds a refusal and does not take that back.
  principal.table->use(principal.index).note_refused();
  return std::unexpected(make_refusal(RefusalKind::ModelNotAllowed));
}

void Gate::add_tokens(const Principal& principal, std::uint64_t input_tokens, std::uint64_t output_tokens,
                      Clock::time_point now) {
  // Reaches the key's current counters even after a reload, as long as its name and digest stayed
  // the same.
  principal.table->use(principal.index).add_tokens(input_tokens, output_tokens, now);
}

std::vector<KeyStats> Gate::stats() const {
  // Not null here, since open() returns a gate only after its first table is stored. Requests may
  // go on counting while the rows are read, so they are no snapshot of one moment.
  const auto table = table_.load();
  std::vector<KeyStats> out;
  out.reserve(table->size());
  for (std::uint32_t i = 0; i < table->size(); ++i) {
    const KeyUse& use = table->use(i);
    out.push_back({table->record(i).name, use.requests(), use.input_tokens(), use.output_tokens(), use.refused()});
  }
  return out;
}

}  // namespace varnhold::auth
