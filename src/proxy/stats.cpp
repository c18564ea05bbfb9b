/*
 * Adds answered requests, streams and their tokens to the running totals, and counts the same
 * figures again in the model's own entry. A whole answer is counted in one call, while streams and
 * bypass requests are counted by one call and get their tokens through another. Nothing here takes
 * a lock, so code that shares the record goes through SharedStats::update.
 */
#include "proxy/stats.hpp"

namespace varnhold::proxy {

ModelStats& Stats::entry(std::string_view model) {
  auto it = per_model.find(model);
  // The name is copied into a string only for a model without an entry.
  if (it == per_model.end()) it = per_model.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

EndpointStats& Stats::endpoint(std::string_view key) {
  auto it = endpoints.find(key);
  if (it != endpoints.end()) return it->second;
  // Known keys were found above and keep counting at the cap; only new ones are redirected, so the
  // map holds at most 32 keys plus "other".
  if (endpoints.size() >= kMaxEndpoints) key = "other";
  return endpoints.try_emplace(std::string(key)).first->second;
}

std::string endpoint_key(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::size_t end = 0;
  // Searching from end + 1 skips the leading slash: for "/v1/audio/speech" end becomes 3, then 9,
  // which gives "/v1/audio". A path without a further slash ends at npos and is kept whole.
  for (int segment = 0; segment < 2 && end != std::string_view::npos; ++segment)
    end = path.find('/', end + 1);
  return std::string(path.substr(0, end));
}

namespace {

// One answered request with its tokens, into a section's counters and the model's entry.
void count_answer(ModelStats& entry, std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output,
                  std::uint64_t prompt, std::uint64_t completion) {
  add_to(requests, 1);
  add_to(input, prompt);
  add_to(output, completion);
  add_to(entry.requests, 1);
  add_to(entry.input_tokens, prompt);
  add_to(entry.output_tokens, completion);
}

}  // namespace

void Stats::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  count_answer(entry(model), llm_requests, llm_input_tokens, llm_output_tokens, prompt, completion);
}

void Stats::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  count_answer(entry(model), remote_requests, remote_input_tokens, remote_output_tokens, prompt, completion);
}

void Stats::record_bypass(std::string_view model) {
  add_to(bypass_requests, 1);
  add_to(entry(model).requests, 1);
}

void Stats::record_stream(std::string_view model) {
  add_to(remote_stream_requests, 1);
  add_to(entry(model).stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view model) {
  add_to(llm_stream_requests, 1);
  add_to(entry(model).stream_requests, 1);
}

// Leaves the request counts alone, since record_bypass raises them.
void Stats::add_bypass_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  add_to(remote_input_tokens, prompt);
  add_to(remote_output_tokens, completion);
  auto& e = entry(model);
  add_to(e.input_tokens, prompt);
  add_to(e.output_tokens, completion);
}

void Stats::record_fallback(std::string_view from, std::string_view to) {
  std::string key;
  // The 3 is the arrow's length in UTF-8 bytes.
  key.reserve(from.size() + to.size() + 3);
  key.append(from).append("→").append(to);
  add_to(fallbacks[key], 1);
}

void Stats::add_stream_usage(std::string_view model, bool local, std::uint64_t prompt, std::uint64_t completion) {
  if (local) {
    add_to(llm_stream_input_tokens, prompt);
    add_to(llm_stream_output_tokens, completion);
  } else {
    add_to(remote_stream_input_tokens, prompt);
    add_to(remote_stream_output_tokens, completion);
  }
  auto& e = entry(model);
  add_to(e.input_tokens, prompt);
  add_to(e.output_tokens, completion);
}

}  // namespace varnhold::proxy
