// The checks a parsed record must pass before the service uses it; the first
// failing rule is reported.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/ascii.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "observe/cidr.hpp"

namespace varnhold::config {

namespace {

std::expected<void, ConfigError> fail(std::string message) {
  return std::unexpected(ConfigError::validation(std::move(message)));
}

// Each fallback names a configured entry of the same API; `local` ends the list (nothing after
// it is reached).
std::expected<void, ConfigError> validate_fallbacks(const std::vector<UpstreamConfig>& upstreams) {
  for (const UpstreamConfig& upstream : upstreams) {
    const auto& list = upstream.fallbacks;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].local) {
        // With the list [a, local, b], `local` sits at i = 1 and 2 != 3, so it fails; a repeated
        // `local` fails the same way at its first place.
        if (i + 1 != list.size())
          return fail(fmt::format("upstreams[{}].fallbacks: \"local\" must be the last entry", upstream.name));
        continue;
      }
      // Names are matched exactly, and the search covers the whole vector, so a fallback may name
      // an entry written further down the file.
      const auto target = std::find_if(upstreams.begin(), upstreams.end(),
                                       [&](const UpstreamConfig& other) { return other.name == list[i].upstream; });
      if (target == upstreams.end())
        return fail(fmt::format("upstreams[{}].fallbacks: unknown upstream \"{}\"", upstream.name, list[i].upstream));
      // validate_upstreams has checked each api word before it calls this, so comparing the two
      // strings is enough.
      if (target->api != upstream.api)
        return fail(fmt::format("upstreams[{}].fallbacks: \"{}\" speaks {}, not {}", upstream.name, target->name,
                                target->api, upstream.api));
    }
  }
  return {};
}

// One pass in file order: an entry's url and api first, then its models into one set per API
// shared by all entries of that API, so a name repeated within one entry fails like one
// repeated across entries, while one name may be served once by each API.
std::expected<void, ConfigError> validate_upstreams(const std::vector<UpstreamConfig>& upstreams) {
  // The views point into the model strings of the record, which outlives this set; nothing is
  // copied.
  std::set<std::pair<bool, std::string_view>> seen;
  for (const UpstreamConfig& upstream : upstreams) {
    if (upstream.url.empty()) return fail(fmt::format("upstreams[{}] url must not be empty", upstream.name));
    if (upstream.api != kApiOpenAi && upstream.api != kApiAnthropic)
      return fail(fmt::format("upstreams[{}] api must be openai or anthropic, not {}", upstream.name,
                              config::quoted(upstream.api)));
    for (const std::string& model : upstream.models) {
      // insert reports false in `second` when the pair is already there. A model "m" under one
      // openai and one anthropic entry gives (false, "m") and (true, "m"), which differ; a second
      // openai entry with "m" gives (false, "m") again and fails.
      if (!seen.insert({upstream.anthropic(), model}).second) {
        return fail(fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model));
      }
    }
  }
  // Fallbacks come last because they refer to other entries, all of which must have passed the api
  // check first.
  return validate_fallbacks(upstreams);
}

// An empty list passes. The parsed block is only tested here and then dropped; the record keeps
// the text.
std::expected<void, ConfigError> validate_observability_allow(const std::vector<std::string>& blocks) {
  for (const std::string& block : blocks) {
    if (!observe::parse_cidr(block))
      return fail(fmt::format("server.observability_allow: invalid CIDR block {}", config::quoted(block)));
  }
  return {};
}

// Ignores ASCII case as the overlap test in validate_routing_lists does, so both agree on when two
// spellings are the same intent.
bool is_intent_name(std::string_view name) {
  return std::any_of(std::begin(kIntentNames), std::end(kIntentNames),
                     [&](std::string_view known) { return base::iequals(known, name); });
}

// The two routing lists name known intents (ASCII case ignored), and no intent is in both.
std::expected<void, ConfigError> validate_routing_lists(const RoutingConfig& routing) {
  // The loop goes over pointers to the two lists, so that comparing addresses tells which key to
  // name in the message.
  for (const auto* list : {&routing.local_only_intents, &routing.remote_only_intents}) {
    const char* key = list == &routing.local_only_intents ? "local_only_intents" : "remote_only_intents";
    for (const std::string& name : *list)
      if (!is_intent_name(name)) return fail(fmt::format("routing.{}: unknown intent \"{}\"", key, name));
  }
  // Each local name is compared with each remote one. Case is ignored here too, or one intent
  // could stand in both lists under two spellings.
  for (const std::string& local : routing.local_only_intents)
    for (const std::string& remote : routing.remote_only_intents)
      if (base::iequals(local, remote))
        return fail(fmt::format("routing: intent \"{}\" is in both local_only_intents and remote_only_intents",
                                local));
  return {};
}

// Passes when `value` equals one of `words` exactly, case included; otherwise the message lists
// the accepted words in the order given.
std::expected<void, ConfigError> one_of(std::string_view key, const std::string& value,
                                        std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (value == word) return {};
  std::string list;
  // The separator goes before every word but the first: {"off", "exact"} becomes "off, exact".
  for (std::string_view word : words) list += list.empty() ? std::string(word) : ", " + std::string(word);
  return fail(fmt::format("{}: unknown value {} (expected one of {})", key, config::quoted(value), list));
}

// The local model's health and load, the shortener, the image pipeline, the cache and access keys.
std::expected<void, ConfigError> validate_new_sections(const Config& config) {
  // The rules run in the order written and stop at the first failure, so a record with several
  // mistakes reports them one at a time, one for each run.
  if (config.llm.unhealthy_after < 1) return fail("llm.unhealthy_after must be at least 1");
  if (config.llm.health_interval_secs < 1) return fail("llm.health_interval_secs must be at least 1");
  if (config.llm.image_patch_px < 1) return fail("llm.image_patch_px must be at least 1");
  const auto& text = config.text_compression;
  if (auto valid = one_of("text_compression.apply", text.apply, {"off", "local"}); !valid) return valid;
  if (text.max_files_in_listing < 1) return fail("text_compression.max_files_in_listing must be at least 1");
  if (text.max_lines_per_file < 1) return fail("text_compression.max_lines_per_file must be at least 1");
  if (text.max_diff_hunks < 1) return fail("text_compression.max_diff_hunks must be at least 1");
  const auto& image = config.image_pipeline;
  if (image.ocr_engine != "tesseract")
    return fail(fmt::format("image_pipeline.ocr_engine: unsupported engine {} (supported: tesseract)",
                            config::quoted(image.ocr_engine)));
  // Written as a negated range so that NaN is refused: every comparison with NaN is false, which
  // makes the inner test false and the negation true. Both 0.0 and 1.0 are accepted.
  if (!(image.ocr_fallback_threshold >= 0.0f && image.ocr_fallback_threshold <= 1.0f))
    return fail("image_pipeline.ocr_fallback_threshold must be between 0.0 and 1.0");
  if (image.threads < 1) return fail("image_pipeline.threads must be at least 1");
  if (auto valid = one_of("cache.mode", config.cache.mode, {"off", "exact"}); !valid) return valid;
  if (config.cache.max_entry_mb < 1) return fail("cache.max_entry_mb must be at least 1");
  if (config.cache.max_mb < 1) return fail("cache.max_mb must be at least 1");
  // The last rule's result is the result of the whole function, so a rule added after it must
  // first test this one as the `one_of` calls above are tested.
  return one_of("auth.mode", config.auth.mode, {"off", "keys", "open"});
}

}  // namespace

// Runs the rules from the server settings down to the upstreams and returns the first failure
// unchanged. The record is only read, never corrected. The order decides which message appears
// when several rules are broken.
std::expected<void, ConfigError> validate(const Config& config) {
  if (config.server.bind.empty()) return fail("server.bind must not be empty");
  if (auto valid = validate_observability_allow(config.server.observability_allow); !valid) return valid;
  if (config.llm.endpoint.empty()) return fail("llm.endpoint must not be empty");
  float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f)
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  if (auto valid = validate_routing_lists(config.routing); !valid) return valid;
  // Both ends belong to the range: 400 and 599 pass, 399 and 600 fail. An empty list passes.
  for (const std::uint16_t status : config.server.retry_on_status)
    if (status < 400 || status > 599)
      return fail(fmt::format("server.retry_on_status: {} is not an error status (400 to 599)", status));
  if (config.image_pipeline.max_dimension == 0)
    return fail("image_pipeline.max_dimension must be greater than 0");
  std::uint8_t quality = config.image_pipeline.jpeg_quality;
  if (quality < 1 || quality > 100) return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  // Only whether the word can be parsed matters here; the parsed format is discarded.
  if (!log::parse_format(config.logging.format)) {
    return fail(fmt::format("logging.format: unknown format {} (expected pretty or json)",
                            config::quoted(config.logging.format)));
  }
  if (config.ledger.retention_days < 1) return fail("ledger.retention_days must be at least 1");
  if (auto valid = validate_new_sections(config); !valid) return valid;
  // An empty upstreams list passes, since both the entry loop and the fallback loop then have
  // nothing to check.
  return validate_upstreams(config.upstreams);
}

}  // namespace varnhold::config
