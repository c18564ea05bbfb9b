/*
 * Lays out the targets a request may go to and sends it along them until one gives an answer to
 * pass on. build_chain fixes the order once; run_chain then holds an index into it, spends the
 * retries of the current target first, and asks next_target where to go when they are used up. The
 * builder given to run_chain makes each request and can use target_authorization to choose its
 * credential. Reaching a local target ends the run without sending, and the caller answers from
 * the local model.
 */
#include "proxy/fallback_chain.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/log.hpp"

namespace varnhold::proxy {
namespace {

// The selection stays empty and first stays false, since run_chain never sends to a local target
// itself.
ChainTarget local_target(const config::Config& config, bool offline_only) {
  return ChainTarget{true, std::string(metrics::kLocalUpstream), config.llm.model, {}, false, offline_only};
}

}  // namespace

std::vector<ChainTarget> build_chain(const config::Config& config, const config::UpstreamConfig* entry,
                                     std::string_view model, bool local_allowed, bool anthropic) {
  // An entry's own API overrides the caller's flag, which counts only for the default upstream.
  // This must precede the lambda below, which copies the value and applies it to every remote
  // target, fallbacks included.
  if (entry != nullptr) anthropic = entry->anthropic();
  const auto url = [anthropic](const std::string& configured) {
    return anthropic ? anthropic_api_base(configured) : configured;
  };
  std::vector<ChainTarget> chain;
  // Without an entry there are no configured fallbacks, so only the offline local target can
  // follow the default upstream.
  if (entry == nullptr) {
    const std::string& base = anthropic ? config.server.anthropic_upstream_url : config.server.upstream_url;
    chain.push_back(ChainTarget{false, std::string(metrics::kDefaultUpstream), std::string(model),
                                config::UpstreamSelection{url(base), std::nullopt, std::nullopt}, true, false});
  } else {
    chain.push_back(ChainTarget{false, entry->name, std::string(model),
                                config::UpstreamSelection{url(entry->url), entry->api_key, entry->user_agent}, true,
                                false});
    for (const auto& fallback : entry->fallbacks) {
      if (fallback.local) {
        // A local model listed as a fallback takes any retryable failure, unlike the offline one
        // added at the end.
        if (local_allowed) chain.push_back(local_target(config, false));
        continue;
      }
      const auto* next = entry_named(config, fallback.upstream);
      if (next == nullptr) continue;  // refused by validation
      // A fallback without a model of its own is asked for the model of the request.
      chain.push_back(ChainTarget{false, next->name, fallback.model.value_or(std::string(model)),
                                  config::UpstreamSelection{url(next->url), next->api_key, next->user_agent}, false,
                                  false});
    }
  }
  // Keeps the local model from appearing twice. Fallbacks of B and local give A, B, local; a
  // fallback of B alone gives A, B and an offline-only local when the routing option is on.
  const bool has_local = std::any_of(chain.begin(), chain.end(), [](const ChainTarget& t) { return t.local; });
  if (config.routing.offline_fallback_to_local && local_allowed && !has_local)
    chain.push_back(local_target(config, true));
  return chain;
}

std::optional<std::size_t> next_target(std::span<const ChainTarget> chain, std::size_t current,
                                       const RetryPolicy& policy, const Failure& failure) {
  if (!retryable(policy, failure)) return std::nullopt;
  // Offline-only targets are judged by this failure alone. In a chain of A, B and offline-only
  // local, a retryable failure of B leads to local if B was unreachable, and to nothing if B gave
  // an answer that does not count as unreachable.
  for (std::size_t i = current + 1; i < chain.size(); ++i)
    if (!chain[i].offline_only || failure.unreachable) return i;
  return std::nullopt;
}

Authorization target_authorization(const ChainTarget& target, const std::optional<std::string>& client_auth) {
  // Static, so that the choice below is between two lvalues and the client's credential is not
  // copied.
  static const std::optional<std::string> kNone;
  return choose_authorization(target.selection, target.first ? client_auth : kNone);
}

void note_fallback(const RequestContext& ctx, std::string_view from, const ChainTarget& to, std::string_view why) {
  log::error(log::kServer, ctx.record.fields(), "Fallback: upstream={} → {}: {}{}", from, to.name, why,
             to.offline_only ? " (upstream unreachable: answering from the local model)" : "");
  ctx.state.stats->update([&](Stats& s) { s.record_fallback(from, to.name); });
  ctx.record.fell_back();
}

// The context, the targets and the builder are only referred to across suspensions, so they must
// live until the coroutine ends.
boost::asio::awaitable<ChainResult> run_chain(const RequestContext& ctx, std::span<const ChainTarget> chain,
                                              const RequestBuilder& build, bool retry) {
  std::optional<RetryPolicy> policy;  // built at the first answer or failure that may need it
  ChainResult result;
  unsigned retries_done = 0;
  for (;;) {
    const ChainTarget& target = chain[result.target];
    if (target.local) {
      result.local = true;
      co_return result;
    }
    auto request = build(target);
    auto sent = co_await send_request(ctx, request);
    // Leaves result.sent unset, so callers must check for a departed client before they read it.
    if (ctx.gone->gone()) co_return result;
    // An answer of a status that is never tried again (most answers) is passed on as it is,
    // before the policy is even built.
    if (sent && !retried_status(ctx.state.config.server.retry_on_status, (*sent)->status())) {
      result.sent = std::move(sent);
      co_return result;
    }
    if (!policy) {
      policy = RetryPolicy::from(ctx.state.config.server);
      // Changes only this run's copy of the policy. Moving on to fallbacks still works.
      if (!retry) policy->retries = 0;
    }

    const Failure failure = sent ? answer_failure((*sent)->status(), (*sent)->headers(),
                                                  std::chrono::system_clock::now())
                                 : transfer_failure(sent.error());
    // A failure not worth another try, or the last one, is passed on as it is.
    const auto wait = retry_wait(*policy, failure, retries_done + 1, jitter_sample());
    // A granted retry stays on the same target; the next one is looked for only when there is no
    // wait.
    const auto next = wait ? std::nullopt : next_target(chain, result.target, *policy, failure);
    if (!wait && !next) {
      result.sent = std::move(sent);
      co_return result;
    }
    // This attempt's failure is counted here; the last one by the door, with the answer it gives.
    if (sent)
      ctx.record.upstream_answered((*sent)->status());
    else
      ctx.record.upstream_failed(sent.error());
    // Without this the failed transfer would stay open through the wait below. The failure had to
    // be built first, because it reads the transfer's status and headers.
    sent = std::unexpected(upstream::Error{});  // ends the failed transfer now

    if (wait) {
      ++retries_done;
      log::warn(log::kServer, ctx.record.fields(), "Retry {}/{}: upstream={} after {}ms: {}", retries_done,
                policy->retries, target.name, wait->count(), failure.text);
      ctx.state.stats->update([](Stats& s) { add_to(s.retries, 1); });
      ctx.record.retried();
      // An interrupted wait also returns with result.sent unset.
      if (!co_await wait_before_retry(ctx.gone, *wait)) co_return result;
      continue;
    }
    note_fallback(ctx, target.name, chain[*next], failure.text);
    result.target = *next;
    // Each target gets its own allowance: if two retries are granted per target, a chain of A and
    // B is sent at most six times.
    retries_done = 0;
    const ChainTarget& now = chain[result.target];
    // A local target is not recorded here; in the chat door, local_leg does that when it builds
    // the local request.
    if (!now.local) ctx.record.sent_to(Target::Remote, now.model, now.name);
  }
}

}  // namespace varnhold::proxy
