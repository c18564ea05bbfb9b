/*
 * Turns one request body into a description of its route, and prints that description in two
 * forms. explain reads the body with the parser of the chosen door, then either stops at a reason
 * to go remote or hands the parsed messages to plan_route. Both ways end in fill_target, which
 * derives the upstream, url and model from the plan, while a refusal leaves as the error text. The
 * two printers work from the finished Explanation alone and need no config.
 */
#include "proxy/explain.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/url.hpp"
#include "proxy/exchange.hpp"
#include "wire/anthropic.hpp"
#include "wire/json_io.hpp"
#include "wire/responses.hpp"

namespace varnhold::proxy {
namespace {

// In bytes, and used by both printers; the Explanation itself keeps the text uncut.
constexpr std::size_t kTextShown = 200;

// The first `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view shown(std::string_view text, std::size_t limit = kTextShown) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped, and it exists because the text is longer than the limit.
  // While it is a continuation byte the cut would split a character, so the cut moves back. With a
  // three-byte character at bytes 199 to 201, end goes from 200 to 199 and the whole character is
  // left out.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Reads e.plan and e.model_asked, so both must be set before the call.
void fill_target(const config::Config& config, ExplainDoor door, Explanation& e) {
  const RoutePlan& plan = e.plan;
  e.target = std::string(target_name(plan.target));
  if (plan.target == Target::Local && !plan.refusal) {
    e.upstream = "local";
    e.url = base::redact_url(config.llm.endpoint);
    e.model_sent = config.llm.model;
    return;
  }
  // A remote target is asked for the client's model unchanged; only the local branch above
  // replaces it.
  e.model_sent = e.model_asked;
  // The Messages door looks its model up among the Anthropic upstreams, so name and url come from
  // other lookups than those of the two doors below. A model that no entry serves is shown under
  // the name "default".
  if (door == ExplainDoor::Messages) {
    const auto* entry = config.entry_serving(e.model_asked, true);
    e.upstream = entry ? entry->name : "default";
    e.url = base::redact_url(config.resolve_anthropic_upstream(e.model_asked).url);
    return;
  }
  e.upstream = std::string(remote_upstream_name(config, e.model_asked));
  e.url = base::redact_url(config.resolve_upstream(e.model_asked).url);
}

}  // namespace

// The match is exact and case-sensitive: "chat" gives a door, "Chat" gives nothing.
std::optional<ExplainDoor> parse_explain_door(std::string_view name) {
  if (name == "chat") return ExplainDoor::Chat;
  if (name == "responses") return ExplainDoor::Responses;
  if (name == "messages") return ExplainDoor::Messages;
  return std::nullopt;
}

std::expected<Explanation, std::string> explain(const config::Config& config, ExplainDoor door, std::string_view body) {
  Explanation e;
  // Points into whichever of the three optionals below the door fills. They are declared outside
  // the switch so that the parsed request outlives its case and is still there for plan_route.
  const wire::ChatCompletionRequest* chat = nullptr;
  bool streaming = false;
  std::uint64_t extra = 0;
  std::optional<wire::ChatCompletionRequest> chat_request;
  std::optional<wire::ResponsesRequest> responses;
  std::optional<wire::anthropic::MessagesRequest> messages;
  switch (door) {
    case ExplainDoor::Chat: {
      e.door = "chat";
      auto parsed = wire::read_chat_request(body);
      if (!parsed) return std::unexpected(wire::refusal_text(parsed.error()));
      chat_request = std::move(*parsed);
      chat = &*chat_request;
      streaming = chat->stream.value_or(false);
      break;
    }
    case ExplainDoor::Responses: {
      e.door = "responses";
      responses = wire::read_responses_request(body);
      // An unreadable body is no error at this door, unlike the other two: it becomes a reason to
      // go remote. chat stays null and model_asked empty, so nothing may read chat before the
      // early_remote return.
      if (!responses) {
        e.early_remote = "the body is not a Responses request the local model can judge";
        break;
      }
      chat = &responses->chat;
      streaming = responses->stream;
      extra = responses->tools_bytes;
      e.early_remote = responses->not_local;
      e.model_asked = responses->model;
      break;
    }
    case ExplainDoor::Messages: {
      e.door = "messages";
      auto parsed = wire::anthropic::read_messages_request(body);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      messages = std::move(*parsed);
      chat = &messages->chat;
      streaming = messages->stream;
      extra = messages->tool_bytes;
      e.early_remote = messages->remote_only;
      e.model_asked = messages->model;
      break;
    }
  }
  // The other doors set model_asked in their own case. The test on door also keeps a null chat,
  // left by an unreadable Responses body, from being dereferenced here.
  if (door == ExplainDoor::Chat) e.model_asked = chat->model;
  if (e.early_remote) {
    // plan_route does not run on this path, so the rule that both printers show is set by hand.
    e.plan.rule = kRuleDefault;
    fill_target(config, door, e);
    return e;
  }
  // Tools are counted one way per door: Chat passes the parsed list, while the other two pass a
  // byte count in extra and leave the list null.
  const PlanInput input{.model = e.model_asked,
                        .messages = chat->messages,
                        .streaming = streaming,
                        .extra_system_bytes = extra,
                        .tools = door == ExplainDoor::Chat && chat->tools ? &*chat->tools : nullptr};
  e.plan = plan_route(config, input);
  // A refused plan never reaches fill_target or the printers; the caller gets only this text.
  if (e.plan.refusal) return std::unexpected("LOCAL_ONLY: " + *e.plan.refusal);
  fill_target(config, door, e);
  return e;
}

std::string explanation_text(const Explanation& e) {
  const RoutePlan& p = e.plan;
  std::string out = fmt::format("door: {}\nmodel asked: {}\n", e.door, e.model_asked);
  if (e.early_remote) {
    out += fmt::format("goes remote unchanged: {}\n", *e.early_remote);
  } else {
    out += fmt::format("classified text: {}\n", shown(p.classified_text));
    out += fmt::format("intent: {} (confidence {:.2f})\n", p.intent.value_or("-"), p.confidence);
  }
  out += fmt::format("rule: {}\n", p.rule);
  if (p.figures) {
    const auto& f = p.figures.value();
    // When nothing fits, kept is shown as 0 whatever the figures hold: with 12 messages received
    // the line reads "messages kept 0/12" and ends in "(nothing fits)".
    out += fmt::format("budget: {} units; system size {} bytes; messages kept {}/{}", f.budget, f.system_size,
                       f.fits ? f.kept : 0, f.received);
    if (f.fits && f.first_kept > 0) out += fmt::format(" (cut: the turns before message #{})", f.first_kept);
    if (!f.fits) out += " (nothing fits)";
    out += '\n';
  }
  if (p.tool_outputs)
    out += fmt::format("tool outputs shortened: {}/{} (−{} bytes)\n", p.tool_outputs->shortened, p.tool_outputs->total,
                       p.tool_outputs->bytes_saved);
  if (p.diverted) out += fmt::format("local model {}: sent remote\n", health::diversion_name(*p.diverted));
  out += fmt::format("target: {} ({} {})\nmodel sent: {}\n", e.target, e.upstream, e.url, e.model_sent);
  return out;
}

std::string explanation_json(const Explanation& e) {
  const RoutePlan& p = e.plan;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Lengths are passed explicitly because a string_view need not end in a null byte.
  const auto key = [&](std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); };
  const auto str = [&](std::string_view v) { w.String(v.data(), static_cast<rapidjson::SizeType>(v.size())); };
  w.StartObject();
  key("door");
  str(e.door);
  key("model_asked");
  str(e.model_asked);
  // Scripts see one of two shapes: early_remote, or the classified_text, intent and confidence
  // keys. The budget and tool_outputs objects are likewise left out when the plan has no such
  // figures.
  if (e.early_remote) {
    key("early_remote");
    str(*e.early_remote);
  } else {
    key("classified_text");
    str(shown(p.classified_text));
    key("intent");
    str(p.intent.value_or(""));
    key("confidence");
    // Rounds to two decimals by adding a half and truncating: 0.876 becomes 88.1, then 88, then
    // 0.88. The text form gets its two decimals from the format instead.
    w.Double(static_cast<double>(static_cast<int>(p.confidence * 100 + 0.5)) / 100);
  }
  key("rule");
  str(p.rule);
  if (p.figures) {
    const auto& f = p.figures.value();
    key("budget");
    w.StartObject();
    key("budget");
    w.Uint64(f.budget);
    key("system_size");
    w.Uint64(f.system_size);
    key("fits");
    w.Bool(f.fits);
    key("kept");
    w.Uint64(f.fits ? f.kept : 0);
    key("received");
    w.Uint64(f.received);
    key("cut");
    // The index of the first message kept, so 0 means no cut. When nothing fits it equals
    // received: 12 messages give kept 0 and cut 12.
    w.Uint64(f.fits ? f.first_kept : f.received);
    w.EndObject();
  }
  if (p.tool_outputs) {
    key("tool_outputs");
    w.StartObject();
    key("shortened");
    w.Uint64(p.tool_outputs->shortened);
    key("total");
    w.Uint64(p.tool_outputs->total);
    key("bytes_saved");
    w.Uint64(p.tool_outputs->bytes_saved);
    w.EndObject();
  }
  key("target");
  str(e.target);
  key("upstream");
  str(e.upstream);
  key("url");
  str(e.url);
  key("model_sent");
  str(e.model_sent);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string explanation_refusal_json(std::string_view refusal) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // A lone string is a complete JSON document for the writer, so no object is opened around it.
  w.String(refusal.data(), static_cast<rapidjson::SizeType>(refusal.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace varnhold::proxy
