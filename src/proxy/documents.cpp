/*
 * Builds JSON documents and cache metrics text from configuration and counters passed in by the
 * caller. The JSON builders write straight into a RapidJSON buffer through small helpers and copy
 * the finished text out. The writer does not sort, so the order of the calls is the order of the
 * keys, and a new field must be inserted at its byte-wise place. The model list and the
 * single-model document share one walk and one entry writer, so they agree on names, owners and
 * duplicates.
 */
#include "proxy/documents.hpp"

#include "base/version.hpp"
#include "base/url.hpp"

#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <rapidjson/writer.h>

#include <string_view>
#include <unordered_set>

namespace varnhold::proxy {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly because a string_view need not end in a zero byte.
void key(Writer& w, std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
void str(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
void field(Writer& w, std::string_view k, std::uint64_t v) {
  key(w, k);
  w.Uint64(v);
}

// Copies the text, since the buffer is a local of the calling builder and dies with it.
std::string take(const rapidjson::StringBuffer& b) { return std::string(b.GetString(), b.GetSize()); }

}  // namespace

const std::string& health_body() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. The
  // version is spliced in without JSON escaping and must therefore hold no quote, backslash or
  // control character.
  static const std::string body =
      R"({"service":"varnhold","status":"healthy","version":")" + std::string(base::kVersion) + R"("})";
  return body;
}

namespace {

// Calls `each(id, owner)` for every listed model: the local model first, then each upstream's
// models; the first owner of a name wins.
template <class F>
void for_each_model(const config::Config& config, F&& each) {
  // Holds views into the configuration's own strings, which must stay unchanged during the walk.
  // Nothing is copied.
  std::unordered_set<std::string_view> listed;
  auto visit = [&](std::string_view id, std::string_view owner) {
    // insert reports false for a name seen before. If the local model is "m" and an upstream also
    // lists "m", only the local entry is emitted.
    if (listed.insert(id).second) each(id, owner);
  };
  visit(config.llm.model, "varnhold-local");
  for (const auto& upstream : config.upstreams)
    for (const auto& model : upstream.models) visit(model, upstream.name);
}

void model_entry(Writer& w, std::string_view id, std::string_view owner) {
  w.StartObject();
  // A constant rather than the current time, so the same configuration gives the same document on
  // every call.
  field(w, "created", 1700000000);
  key(w, "id");
  str(w, id);
  key(w, "object");
  str(w, "model");
  key(w, "owned_by");
  str(w, owner);
  w.EndObject();
}

}  // namespace

std::string build_models_list(const config::Config& config) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "data");
  w.StartArray();
  for_each_model(config, [&](std::string_view id, std::string_view owner) { model_entry(w, id, owner); });
  w.EndArray();
  key(w, "object");
  str(w, "list");
  w.EndObject();
  return take(buffer);
}

std::optional<std::string> model_document(const config::Config& config, std::string_view id) {
  std::optional<std::string> found;
  for_each_model(config, [&](std::string_view listed, std::string_view owner) {
    // The walk has no early exit, so after a match the remaining calls return here at once. Names
    // are compared exactly, including case.
    if (found || listed != id) return;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    model_entry(w, listed, owner);
    found = take(buffer);
  });
  return found;
}

// Unlike the OpenAI shape in error_answer.cpp, this document also carries "param", always null,
// and a "type" chosen by the caller.
std::string openai_error_document(std::string_view code, std::string_view message, std::string_view type) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "error");
  w.StartObject();
  key(w, "code");
  str(w, code);
  key(w, "message");
  str(w, message);
  key(w, "param");
  w.Null();
  key(w, "type");
  str(w, type);
  w.EndObject();
  w.EndObject();
  return take(buffer);
}

// Writes one object from top to bottom. The optional sections "cache", "keys" and "local_model"
// are left out entirely when their pointer is null, so a reader can tell an absent feature from
// one whose counters are zero.
std::string stats_document(const config::Config& config, std::uint64_t requests_processed, const Stats& s,
                           const LedgerStatus& ledger, const health::Snapshot* local_model,
                           const std::vector<auth::KeyStats>* keys, const std::string* cache,
                           const image::EngineCounters* images) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  if (cache) {
    key(w, "cache");
    // RawValue copies the text without checking it, so it must already be one complete JSON
    // object; anything else would break the whole document.
    w.RawValue(cache->data(), cache->size(), rapidjson::kObjectType);
  }
  key(w, "endpoints");
  w.StartObject();
  for (const auto& [path, e] : s.endpoints) {  // the map is ordered byte-wise
    key(w, path);
    w.StartObject();
    field(w, "cache_creation_input_tokens", e.cache_creation_input_tokens);
    field(w, "cache_read_input_tokens", e.cache_read_input_tokens);
    field(w, "errors", e.errors);
    field(w, "input_tokens", e.input_tokens);
    field(w, "local_input_tokens", e.local_input_tokens);
    field(w, "local_output_tokens", e.local_output_tokens);
    field(w, "local_requests", e.local_requests);
    field(w, "output_tokens", e.output_tokens);
    field(w, "requests", e.requests);
    w.EndObject();
  }
  w.EndObject();
  key(w, "fallbacks");
  w.StartObject();
  // With no fallbacks counted the object is still written, as {}.
  for (const auto& [step, count] : s.fallbacks) field(w, step, count);  // ordered byte-wise
  w.EndObject();
  key(w, "image_pipeline_enabled");
  w.Bool(config.image_pipeline.enabled);

  if (keys) {
    // Sorts pointers, which leaves the caller's vector in its own order and avoids copying the
    // entries. The sort is needed because the vector, unlike the maps above, promises no order.
    std::vector<const auth::KeyStats*> sorted;
    for (const auto& k : *keys) sorted.push_back(&k);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    key(w, "keys");
    w.StartObject();
    for (const auto* k : sorted) {
      key(w, k->name);
      w.StartObject();
      field(w, "input_tokens", k->input_tokens);
      field(w, "output_tokens", k->output_tokens);
      field(w, "refused", k->refused);
      field(w, "requests", k->requests);
      w.EndObject();
    }
    w.EndObject();
  }

  key(w, "ledger");
  w.StartObject();
  field(w, "dropped_rows", ledger.dropped_rows);
  key(w, "enabled");
  w.Bool(ledger.enabled);
  w.EndObject();

  key(w, "llm");
  w.StartObject();
  field(w, "input_tokens", s.llm_input_tokens);
  field(w, "output_tokens", s.llm_output_tokens);
  field(w, "requests", s.llm_requests);
  field(w, "stream_input_tokens", s.llm_stream_input_tokens);
  field(w, "stream_output_tokens", s.llm_stream_output_tokens);
  field(w, "stream_requests", s.llm_stream_requests);
  // Whole and streamed answers are counted apart and only summed here: 10 in, 5 out, 20 streamed
  // in and 7 streamed out give a total of 42.
  std::uint64_t llm_total = 0;
  for (auto v : {s.llm_input_tokens, s.llm_output_tokens, s.llm_stream_input_tokens, s.llm_stream_output_tokens})
    add_to(llm_total, v);
  field(w, "total_tokens", llm_total);
  w.EndObject();

  key(w, "local");
  w.StartObject();
  // Missing image counters read as zeros, so these four fields are present even without an engine,
  // unlike the sections that vanish on a null pointer.
  const image::EngineCounters seen = images ? *images : image::EngineCounters{};
  field(w, "image_bytes_saved", seen.bytes_saved);
  field(w, "image_cache_hits", seen.cache_hits);
  field(w, "images_ocr", seen.ocr);
  field(w, "images_shrunk", seen.shrunk);
  field(w, "input_tokens_estimated", s.local_input_tokens_estimated);
  field(w, "requests", s.local_requests);
  field(w, "tool_output_bytes_saved", s.tool_output_bytes_saved);
  field(w, "tool_outputs_shortened", s.tool_outputs_shortened);
  w.EndObject();

  key(w, "local_llm");
  // The endpoint passes through redact_url before it is written, as do the upstream URLs further
  // down; a new URL field needs the same call.
  str(w, base::redact_url(config.llm.endpoint));
  if (local_model) {
    key(w, "local_model");
    w.StartObject();
    key(w, "diverted");
    w.StartObject();
    // The enum value is also the index into the diverted array, so a new reason needs a slot there
    // as well as an entry in this list. The list's order is the order of the keys.
    for (const auto reason : {health::Diversion::Busy, health::Diversion::Down, health::Diversion::Failed})
      field(w, health::diversion_name(reason), local_model->diverted[static_cast<std::size_t>(reason)]);
    w.EndObject();
    field(w, "in_flight", local_model->in_flight);
    key(w, "last_failure");
    str(w, local_model->last_failure);
    field(w, "queued", local_model->queued);
    key(w, "since");
    str(w, local_model->since);
    key(w, "state");
    str(w, local_model->up ? "up" : "down");
    w.EndObject();
  }
  field(w, "local_only_refusals", s.local_only_refusals);

  key(w, "per_model");
  w.StartObject();
  for (const auto& [name, m] : s.per_model) {  // the map is ordered byte-wise
    key(w, name);
    w.StartObject();
    field(w, "input_tokens", m.input_tokens);
    field(w, "output_tokens", m.output_tokens);
    field(w, "requests", m.requests);
    field(w, "stream_requests", m.stream_requests);
    // The sum starts from a copy, leaving the statistics themselves untouched.
    std::uint64_t total = m.input_tokens;
    add_to(total, m.output_tokens);
    field(w, "total_tokens", total);
    w.EndObject();
  }
  w.EndObject();

  key(w, "remote");
  w.StartObject();
  // Computed ahead of the fields because the totals are written last in key order. With 100 and 50
  // streamed tokens in, and 30 and 20 out, they are 150, 50 and 200.
  std::uint64_t total_in = s.remote_input_tokens;
  add_to(total_in, s.remote_stream_input_tokens);
  std::uint64_t total_out = s.remote_output_tokens;
  add_to(total_out, s.remote_stream_output_tokens);
  std::uint64_t total = total_in;
  add_to(total, total_out);
  field(w, "bypass_requests", s.bypass_requests);
  field(w, "input_tokens", s.remote_input_tokens);
  field(w, "output_tokens", s.remote_output_tokens);
  field(w, "requests", s.remote_requests);
  field(w, "stream_input_tokens", s.remote_stream_input_tokens);
  field(w, "stream_mid_errors", s.stream_mid_errors);
  field(w, "stream_output_tokens", s.remote_stream_output_tokens);
  field(w, "stream_requests", s.remote_stream_requests);
  field(w, "total_input_tokens", total_in);
  field(w, "total_output_tokens", total_out);
  field(w, "total_tokens", total);
  w.EndObject();

  field(w, "requests_processed", requests_processed);
  field(w, "retries", s.retries);
  key(w, "tool_execution_enabled");
  w.Bool(config.tool_execution.enabled);
  key(w, "upstream");
  str(w, base::redact_url(config.server.upstream_url));

  key(w, "upstreams");
  w.StartArray();
  // Upstreams form an array in configured order, not an object sorted by name, so their position
  // in the configuration remains visible.
  for (const auto& u : config.upstreams) {
    w.StartObject();
    key(w, "api");
    str(w, u.api);
    key(w, "has_api_key");
    // Reports only whether a key is configured; the key itself must never be written here.
    w.Bool(u.api_key.has_value());
    key(w, "models");
    w.StartArray();
    for (const auto& m : u.models) str(w, m);
    w.EndArray();
    key(w, "name");
    str(w, u.name);
    key(w, "url");
    str(w, base::redact_url(u.url));
    // The field is always present: null means that no user agent is configured, which differs from
    // an empty string.
    key(w, "user_agent");
    if (u.user_agent)
      str(w, *u.user_agent);
    else
      w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return take(buffer);
}

std::string cache_metrics_text(const cache::Counters& counters) {
  // Each counter is read on its own with relaxed order, so the figures need not come from one
  // instant while requests are running. That is enough for monitoring, as no other data depends on
  // them.
  const auto load = [](const std::atomic<std::uint64_t>& n) { return n.load(std::memory_order_relaxed); };
  std::string out =
      "# HELP varnhold_cache_requests_total Requests of the doors the response cache serves, by result\n"
      "# TYPE varnhold_cache_requests_total counter\n";
  // The three results are samples of one metric, told apart by label, and so share the single HELP
  // and TYPE pair above. Every line, the last included, must end in a newline for the text format.
  out += "varnhold_cache_requests_total{result=\"hit\"} " + std::to_string(load(counters.hits)) + "\n";
  out += "varnhold_cache_requests_total{result=\"miss\"} " + std::to_string(load(counters.misses)) + "\n";
  out += "varnhold_cache_requests_total{result=\"bypass\"} " + std::to_string(load(counters.bypasses)) + "\n";
  out += "# HELP varnhold_cache_bytes Bytes of the answers in the cache file\n# TYPE varnhold_cache_bytes gauge\n";
  out += "varnhold_cache_bytes " + std::to_string(load(counters.bytes)) + "\n";
  return out;
}

}  // namespace varnhold::proxy
