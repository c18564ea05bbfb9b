/*
 * Translates between the Anthropic Messages format and the chat completions format, so that a
 * client speaking the first can be served by a local model speaking the second. Requests are
 * parsed into a MessagesRequest holding an equivalent chat request, together with a note when
 * something in them needs the remote side. Answers go back either whole, through
 * message_from_chat, or as a stream, through EventWriter, which takes raw server-sent bytes and
 * returns the events to send on. The writer keeps its open blocks, token counts and stop reason
 * between calls, and goes silent once finish() has run.
 */
#include "wire/anthropic.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

namespace varnhold::wire::anthropic {
namespace {

using Value = rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The iterative parser keeps its own stack on the heap, so deeply nested input does not exhaust
// the call stack while parsing. Strings that are not valid UTF-8 make the parse fail.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// Uses the stored length, so a string with an embedded NUL is kept whole. The view points into the
// document and must not outlive it.
std::string_view view(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Accepts a value of any type and gives null for a non-object, which lets callers look into nested
// input without checking each level. An explicit JSON null counts as present: "tools": null is
// therefore refused later, while a missing "tools" is fine.
const Value* member(const Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string_view> string_member(const Value& object, const char* name) {
  const Value* v = member(object, name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return view(*v);
}

// Writes the value again without whitespace, so the size of the result does not depend on how the
// client formatted its JSON.
std::string compact(const Value& v) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void key(Writer& w, std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
void str(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
std::string take(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// The text of a string or of a list of text blocks (joined by a newline).
std::string text_of(const Value& content) {
  if (content.IsString()) return std::string(view(content));
  std::string text;
  if (!content.IsArray()) return text;
  bool first = true;
  for (const Value& block : content.GetArray()) {
    // Blocks of other types are skipped and leave no empty line: text "a", an image, then text "b"
    // gives "a\nb".
    if (string_member(block, "type") != "text") continue;
    if (!first) text.push_back('\n');
    first = false;
    text += string_member(block, "text").value_or("");
  }
  return text;
}

// An image block as a chat image part: base64 data as a data URL, or the URL itself.
std::optional<ImageUrl> image_of(const Value& block) {
  // A source of a kind other than base64 or url gives nullopt, and read_turn then leaves the image
  // out without failing the request.
  const Value* source = member(block, "source");
  if (source == nullptr) return std::nullopt;
  const auto type = string_member(*source, "type");
  if (type == "base64")
    return ImageUrl{fmt::format("data:{};base64,{}", string_member(*source, "media_type").value_or("image/png"),
                                string_member(*source, "data").value_or("")),
                    std::nullopt};
  if (type == "url") return ImageUrl{std::string(string_member(*source, "url").value_or("")), std::nullopt};
  return std::nullopt;
}

// Text parts alone become plain text; with an image the parts are kept.
MessageContent content_of(std::vector<ContentPart> parts) {
  const bool all_text = std::all_of(parts.begin(), parts.end(),
                                    [](const ContentPart& p) { return p.type == ContentPart::Type::Text; });
  if (!all_text) return MessageContent(std::move(parts));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += parts[i].text;
  }
  return MessageContent(std::move(text));
}

// One Messages turn as chat messages, appended to `out`.
std::expected<void, std::string> read_turn(const Value& turn, std::size_t index, std::vector<ChatMessage>& out,
                                           std::optional<std::string>& remote_only) {
  // A missing or non-string role is nullopt, which compares unequal to both names and so takes the
  // error path too.
  const auto role = string_member(turn, "role");
  if (role != "user" && role != "assistant")
    return std::unexpected(fmt::format("messages.{}.role: expected \"user\" or \"assistant\"", index));
  const bool assistant = role == "assistant";
  const Value* content = member(turn, "content");
  if (content == nullptr || !(content->IsString() || content->IsArray()))
    return std::unexpected(fmt::format("messages.{}.content: expected a string or a list of content blocks", index));

  // The turn's own message is built here but appended last, after any tool results found among its
  // blocks.
  ChatMessage message;
  message.role = assistant ? MessageRole::Assistant : MessageRole::User;
  if (content->IsString()) {
    message.content = MessageContent(std::string(view(*content)));
    out.push_back(std::move(message));
    return {};
  }
  std::vector<ContentPart> parts;
  std::vector<ToolCall> calls;
  for (const Value& block : content->GetArray()) {
    const auto type = string_member(block, "type");
    if (!type) return std::unexpected(fmt::format("messages.{}.content: a block without a type", index));
    if (*type == "text") {
      parts.push_back(ContentPart::make_text(std::string(string_member(block, "text").value_or(""))));
    } else if (*type == "image") {
      if (auto image = image_of(block)) parts.push_back(ContentPart::make_image(std::move(*image)));
    } else if (*type == "tool_use") {
      // Chat calls carry their arguments as a string of JSON, so the input value is serialized; a
      // call without input gets an empty object.
      const Value* input = member(block, "input");
      calls.push_back(ToolCall{std::string(string_member(block, "id").value_or("")), "function",
                               ToolCallFunction{std::string(string_member(block, "name").value_or("")),
                                                input ? compact(*input) : std::string("{}")}});
    } else if (*type == "tool_result") {
      // Each result becomes a tool message of its own and is appended at once. A user turn holding
      // a result and then text thus gives the tool message first and the user message second,
      // which keeps results directly behind the assistant message that made the calls, as the chat
      // format expects.
      ChatMessage result;
      result.role = MessageRole::Tool;
      result.tool_call_id = std::string(string_member(block, "tool_use_id").value_or(""));
      const Value* inner = member(block, "content");
      // Only the text of a result survives; images inside it are dropped by text_of.
      result.content = MessageContent(inner ? text_of(*inner) : std::string());
      out.push_back(std::move(result));
    } else if (*type == "document") {
      remote_only = "a document block";
    }
    // thinking, redacted_thinking and server tool blocks say nothing the local model can use.
  }
  // An assistant message may consist of calls alone, in which case it has no content rather than
  // an empty string. A turn left with neither parts nor calls, such as one of tool results only,
  // adds no message of its own.
  if (assistant && !calls.empty()) {
    message.content = parts.empty() ? MessageContent::none() : content_of(std::move(parts));
    message.tool_calls = std::move(calls);
    out.push_back(std::move(message));
  } else if (!parts.empty()) {
    message.content = content_of(std::move(parts));
    out.push_back(std::move(message));
  }
  return {};
}

// A tool the client runs itself: one with an input schema (custom tools). Anthropic's own tool
// types (web search, code execution, ...) run on Anthropic's side.
bool is_client_tool(const Value& tool) {
  // A missing type counts as custom, but the schema is required either way.
  const auto type = string_member(tool, "type");
  return member(tool, "input_schema") != nullptr && (!type || *type == "custom");
}

std::expected<void, std::string> read_tools(const Value& body, MessagesRequest& out) {
  const Value* tools = member(body, "tools");
  std::vector<std::string> client_names;
  if (tools != nullptr) {
    if (!tools->IsArray()) return std::unexpected("tools: expected a list");
    std::vector<Tool> chat_tools;
    for (const Value& tool : tools->GetArray()) {
      if (!is_client_tool(tool)) continue;  // offered server tools are left out
      const auto name = string_member(tool, "name");
      if (!name) return std::unexpected("tools: a tool without a name");
      // Kept for the tool_choice check below, which must know whether a forced tool is one the
      // client runs.
      client_names.emplace_back(*name);
      // Counts the whole compact definition, including name, description and schema; budget_size
      // starts from this sum.
      out.tool_bytes += compact(tool).size();
      ToolFunction function{std::string(*name), std::nullopt, RawJson{compact(*member(tool, "input_schema"))}};
      if (auto description = string_member(tool, "description")) function.description = std::string(*description);
      chat_tools.push_back(Tool{"function", std::move(function)});
    }
    // If the list held server tools only, tools stays unset instead of becoming an empty list.
    if (!chat_tools.empty()) out.chat.tools = std::move(chat_tools);
  }

  const Value* choice = member(body, "tool_choice");
  if (choice == nullptr) return {};
  const auto type = string_member(*choice, "type");
  if (type == "auto" || type == "none") {
    out.chat.tool_choice = ToolChoice{std::string(*type)};
  } else if (type == "any") {
    // "any" means that some tool must be called, which the chat format spells "required".
    out.chat.tool_choice = ToolChoice{std::string("required")};
  } else if (type == "tool") {
    const std::string name(string_member(*choice, "name").value_or(""));
    // Forcing a tool that is not in the client's list does not fail the request; it records the
    // reason in remote_only for the caller to act on.
    if (std::find(client_names.begin(), client_names.end(), name) == client_names.end())
      out.remote_only = fmt::format("tool_choice forces the tool \"{}\", which the client does not run", name);
    out.chat.tool_choice = ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{name}}};
  } else {
    return std::unexpected("tool_choice.type: expected auto, any, tool or none");
  }
  // The flag has the opposite sense in the two formats: disabling parallel use being true becomes
  // parallel_tool_calls false. It is left out for "none", where no call is to be made. The value
  // is passed as raw JSON text.
  const Value* parallel = member(*choice, "disable_parallel_tool_use");
  if (parallel != nullptr && parallel->IsBool() && parallel->GetBool() && type != "none")
    out.chat.extra.push_back(RawMember{"parallel_tool_calls", "false"});
  return {};
}

}  // namespace

// Returns either a complete request or a message naming the offending field; a partly filled
// request is never handed out. Fields that shape the conversation are checked strictly, while the
// sampling options further down are ignored when they have the wrong type.
std::expected<MessagesRequest, std::string> read_messages_request(std::string_view body) {
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::unexpected("The request body is not a JSON object");

  MessagesRequest out;
  const auto model = string_member(doc, "model");
  if (!model) return std::unexpected("model: expected a string");
  out.model = std::string(*model);
  out.chat.model = out.model;
  if (const Value* stream = member(doc, "stream"); stream != nullptr && stream->IsBool()) out.stream = stream->GetBool();
  out.chat.stream = out.stream;

  // The system prompt is a top-level field here but an ordinary message in a chat, so it must be
  // appended before the turns. An empty prompt adds no message.
  if (const Value* system = member(doc, "system")) {
    if (!system->IsString() && !system->IsArray()) return std::unexpected("system: expected a string or text blocks");
    std::string text = text_of(*system);
    if (!text.empty()) {
      ChatMessage message;
      message.role = MessageRole::System;
      message.content = MessageContent(std::move(text));
      out.chat.messages.push_back(std::move(message));
    }
  }
  const Value* messages = member(doc, "messages");
  if (messages == nullptr || !messages->IsArray()) return std::unexpected("messages: expected a list");
  // Counts the client's turns, which can differ from the number of chat messages: the system
  // prompt and tool results add some, and empty turns add none.
  out.messages = messages->Size();
  // Zero-based, and used in error texts: a bad role in the third turn is reported as
  // messages.2.role.
  std::size_t index = 0;
  for (const Value& turn : messages->GetArray())
    if (auto read = read_turn(turn, index++, out.chat.messages, out.remote_only); !read)
      return std::unexpected(std::move(read.error()));
  if (auto read = read_tools(doc, out); !read) return std::unexpected(std::move(read.error()));

  // Negative, fractional or larger than 32-bit values fail IsUint and leave the limit unset.
  if (const Value* v = member(doc, "max_tokens"); v != nullptr && v->IsUint()) out.chat.max_tokens = v->GetUint();
  if (const Value* v = member(doc, "temperature"); v != nullptr && v->IsNumber())
    out.chat.temperature = static_cast<float>(v->GetDouble());
  if (const Value* v = member(doc, "top_p"); v != nullptr && v->IsNumber())
    out.chat.top_p = static_cast<float>(v->GetDouble());
  if (const Value* v = member(doc, "stop_sequences"); v != nullptr && v->IsArray() && !v->Empty()) {
    std::vector<std::string> stops;
    // Entries that are not strings are skipped one by one; the rest still apply.
    for (const Value& s : v->GetArray())
      if (s.IsString()) stops.emplace_back(view(s));
    out.chat.stop = Stop{std::move(stops)};
  }
  return out;
}

// A rough size for the prompt: the tool definitions, the text of each message, and a flat 200 for
// each message that is not system-like. With 100 bytes of tools and one user message whose text
// size is 51, this gives 100 + 51 + 200 = 351.
std::uint64_t budget_size(const MessagesRequest& request) {
  std::uint64_t size = request.tool_bytes;
  for (const ChatMessage& message : request.chat.messages)
    size += message.content.text_size() + (is_system_like(message.role) ? 0 : 200);
  return size;
}

// Estimates one token for every two units of budget_size, rounded up: 351 gives (351 + 1) / 2 =
// 176. The doubled braces are fmt's escape for literal ones.
std::string count_tokens_answer(const MessagesRequest& request) {
  return fmt::format(R"({{"input_tokens":{}}})", (budget_size(request) + 1) / 2);
}

// Pads the index to two digits, so base "x" and index 3 give "toolu_x03"; from 100 on the number
// simply grows longer. Within one answer the index must not repeat, or two calls would share an
// id.
std::string tool_use_id(std::string_view base, std::size_t index) { return fmt::format("toolu_{}{:02}", base, index); }

// Reasons without a counterpart here, "stop" included, fall through to "end_turn".
std::string_view stop_reason(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
  return "end_turn";
}

namespace {

// Absent, negative or fractional counts read as 0, as does a usage value that is not an object.
std::uint64_t count_in(const Value& usage, const char* name) {
  const Value* v = member(usage, name);
  return v != nullptr && v->IsUint64() ? v->GetUint64() : 0;
}

// Writes a member, not a whole value, so the caller must have an object open on the writer.
void usage_object(Writer& w, std::uint64_t input, std::uint64_t output) {
  key(w, "usage");
  w.StartObject();
  key(w, "input_tokens");
  w.Uint64(input);
  key(w, "output_tokens");
  w.Uint64(output);
  w.EndObject();
}

// A chat tool call's arguments as a tool_use input: a JSON object, else {}.
bool write_input(Writer& w, std::string_view arguments) {
  rapidjson::Document args;
  args.Parse<kParseFlags>(arguments.data(), arguments.size());
  // An empty argument string does not parse either and takes this path. The {} is written even on
  // failure, because the caller has already written the "input" key and the JSON needs a value
  // after it.
  if (args.HasParseError() || !args.IsObject()) {
    w.StartObject();
    w.EndObject();
    return false;
  }
  // Replays the parsed object into the outer writer, so it is nested as JSON and not as a quoted
  // string.
  args.Accept(w);
  return true;
}

}  // namespace

std::expected<WholeMessage, std::string> message_from_chat(std::string_view chat_answer, std::string_view id_base,
                                                           std::string_view model) {
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(chat_answer.data(), chat_answer.size());
  // A failed parse is treated like a missing list, so a single check below covers both.
  const Value* choices = doc.HasParseError() ? nullptr : member(doc, "choices");
  if (choices == nullptr || !choices->IsArray() || choices->Empty() || !choices->GetArray()[0].IsObject())
    return std::unexpected("The local model's answer is not a chat completion");
  const Value& choice = choices->GetArray()[0];
  const Value* message = member(choice, "message");

  WholeMessage out;
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "id");
  str(w, fmt::format("msg_{}", id_base));
  key(w, "type");
  str(w, "message");
  key(w, "role");
  str(w, "assistant");
  key(w, "model");
  str(w, model);
  key(w, "content");
  w.StartArray();
  // Without a message the answer is still valid, with an empty content list.
  if (message != nullptr) {
    if (auto text = string_member(*message, "content"); text && !text->empty()) {
      w.StartObject();
      key(w, "type");
      str(w, "text");
      key(w, "text");
      str(w, *text);
      w.EndObject();
    }
    const Value* calls = member(*message, "tool_calls");
    if (calls != nullptr && calls->IsArray()) {
      // Numbers only the calls written, so an entry skipped for lack of a function uses up no id.
      std::size_t index = 0;
      for (const Value& call : calls->GetArray()) {
        const Value* function = member(call, "function");
        if (function == nullptr) continue;
        const std::string_view name = string_member(*function, "name").value_or("");
        w.StartObject();
        key(w, "type");
        str(w, "tool_use");
        key(w, "id");
        str(w, tool_use_id(id_base, index++));
        key(w, "name");
        str(w, name);
        key(w, "input");
        const std::string_view arguments = string_member(*function, "arguments").value_or("");
        // Bad arguments do not fail the answer: the call goes out with an empty input, and the
        // warning quotes at most the first 200 bytes of what the model sent.
        if (!write_input(w, arguments))
          out.warnings.push_back(fmt::format("tool call {} has arguments that are not a JSON object: {}", name,
                                             arguments.substr(0, 200)));
        w.EndObject();
      }
    }
  }
  w.EndArray();
  key(w, "stop_reason");
  str(w, stop_reason(string_member(choice, "finish_reason").value_or("stop")));
  key(w, "stop_sequence");
  w.Null();
  const Value* usage = member(doc, "usage");
  usage_object(w, usage ? count_in(*usage, "prompt_tokens") : 0, usage ? count_in(*usage, "completion_tokens") : 0);
  w.EndObject();
  out.body = take(buffer);
  return out;
}

// ---- streams ----------------------------------------------------------------------------

namespace {

// "event: TYPE\ndata: JSON\n\n".
std::string event(std::string_view type, const rapidjson::StringBuffer& data) {
  // The JSON writer escapes line breaks inside strings and adds none of its own, so the data
  // always fits on the single data line that the format allows here.
  return fmt::format("event: {}\ndata: {}\n\n", type, std::string_view(data.GetString(), data.GetSize()));
}

}  // namespace

EventWriter::EventWriter(std::string id_base, std::string model)
    : id_base_(std::move(id_base)), model_(std::move(model)) {}

// Gives the opening event once and an empty string afterwards, which is why feed(), finish() and
// error() can all call it without checking.
std::string EventWriter::start() {
  if (started_) return {};
  started_ = true;
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "type");
  str(w, "message_start");
  key(w, "message");
  w.StartObject();
  key(w, "id");
  str(w, fmt::format("msg_{}", id_base_));
  key(w, "type");
  str(w, "message");
  key(w, "role");
  str(w, "assistant");
  key(w, "model");
  str(w, model_);
  key(w, "content");
  w.StartArray();
  w.EndArray();
  key(w, "stop_reason");
  w.Null();
  key(w, "stop_sequence");
  w.Null();
  // feed() calls start() before it reads any chunk, so the prompt count from the model is not
  // known yet; finish() reports the final numbers.
  usage_object(w, input_tokens_, 0);
  w.EndObject();
  w.EndObject();
  return event("message_start", buffer);
}

std::string EventWriter::ping() { return "event: ping\ndata: {\"type\":\"ping\"}\n\n"; }

// Input may be cut anywhere, even inside a line. An unfinished line waits in line_ until a later
// call brings its newline: "data: [DO" yields no chunk event, and "NE]\n" then completes it and
// ends the message. Bytes after the end marker are ignored.
std::string EventWriter::feed(std::string_view bytes) {
  std::string out = start();
  while (!bytes.empty() && !finished_) {
    const auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    line_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Other fields, comments and blank separator lines are skipped. Each data line is taken as one
    // complete chunk; several are not joined.
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      out += line == "[DONE]" ? finish() : on_chunk(line);
    }
    // Cleared only now, since line is a view into this buffer and on_chunk() reads from it.
    line_.clear();
  }
  return out;
}

// Ends the open text block and, if tools is set, the open tool blocks as well. The calls closed
// are remembered in closed_tools_, so that late fragments for them can be recognized. Stops are
// sent in ascending block order.
std::string EventWriter::close_blocks(bool tools) {
  std::vector<std::size_t> ending;
  if (open_text_) ending.push_back(*std::exchange(open_text_, std::nullopt));
  if (tools) {
    for (const auto& [call, block] : open_tools_) {
      closed_tools_.push_back(call);
      ending.push_back(block);
    }
    open_tools_.clear();
  }
  std::ranges::sort(ending);
  std::string out;
  for (const std::size_t block : ending)
    out += fmt::format("event: content_block_stop\ndata: {{\"type\":\"content_block_stop\",\"index\":{}}}\n\n",
                       block);
  return out;
}

std::string EventWriter::on_chunk(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return {};
  // Read before the choices are checked, because servers commonly send usage in a last chunk whose
  // choices list is empty. A later usage object replaces the counts; it does not add to them.
  if (const Value* usage = member(doc, "usage"); usage != nullptr && usage->IsObject()) {
    input_tokens_ = count_in(*usage, "prompt_tokens");
    output_tokens_ = count_in(*usage, "completion_tokens");
  }
  const Value* choices = member(doc, "choices");
  if (choices == nullptr || !choices->IsArray() || choices->Empty()) return {};
  const Value& choice = choices->GetArray()[0];
  // Only stored here. More chunks may follow, so the reason is sent by finish().
  if (auto finish = string_member(choice, "finish_reason")) stop_reason_ = std::string(stop_reason(*finish));
  const Value* delta = member(choice, "delta");
  if (delta == nullptr) return {};

  std::string out;
  // Both helpers write the event's envelope and leave the inner object to the callback; they
  // append to out, so events keep the order in which they are made.
  auto block_delta = [&](std::size_t block, auto&& write_delta) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "type");
    str(w, "content_block_delta");
    key(w, "index");
    w.Uint64(block);
    key(w, "delta");
    w.StartObject();
    write_delta(w);
    w.EndObject();
    w.EndObject();
    out += event("content_block_delta", buffer);
  };
  // Text ends every open block; a tool call ends the text block only.
  auto block_start = [&](bool text, auto&& write_block) {
    // Must come first, so that the stop events precede the new start. For text "Hi" and then calls
    // 0 and 1: text is block 0; call 0 stops it and opens block 1; call 1 opens block 2 while
    // block 1 stays open; finish() stops 1 and 2.
    out += close_blocks(text);
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "type");
    str(w, "content_block_start");
    key(w, "index");
    // Incremented before the callback runs, so from here on the new block's number is blocks_ - 1.
    w.Uint64(blocks_++);
    key(w, "content_block");
    w.StartObject();
    write_block(w);
    w.EndObject();
    w.EndObject();
    out += event("content_block_start", buffer);
  };

  if (auto text = string_member(*delta, "content"); text && !text->empty()) {
    // Consecutive text chunks share one block; a new one starts only after a tool call has closed
    // the last.
    if (!open_text_) {
      block_start(true, [](Writer& w) {
        key(w, "type");
        str(w, "text");
        key(w, "text");
        str(w, "");
      });
      open_text_ = blocks_ - 1;
    }
    block_delta(*open_text_, [&](Writer& w) {
      key(w, "type");
      str(w, "text_delta");
      key(w, "text");
      str(w, *text);
    });
  }
  const Value* calls = member(*delta, "tool_calls");
  if (calls == nullptr || !calls->IsArray()) return out;
  for (const Value& call : calls->GetArray()) {
    const Value* index_value = member(call, "index");
    // Fragments belong together by this index. One without a usable index is taken as part of call
    // 0.
    const std::uint64_t index = index_value != nullptr && index_value->IsUint64() ? index_value->GetUint64() : 0;
    const Value* function = member(call, "function");
    auto open = std::ranges::find(open_tools_, index, &std::pair<std::uint64_t, std::size_t>::first);
    if (open == open_tools_.end()) {
      // A call already closed cannot take more arguments: its block has ended.
      if (std::find(closed_tools_.begin(), closed_tools_.end(), index) != closed_tools_.end()) continue;
      // The name is sent with the block's start, so only the first fragment's name counts.
      const std::string_view name = function ? string_member(*function, "name").value_or("") : "";
      block_start(false, [&](Writer& w) {
        key(w, "type");
        str(w, "tool_use");
        key(w, "id");
        // The block number serves as the id's index; it is unique within the message because
        // blocks_ only grows.
        str(w, tool_use_id(id_base_, blocks_ - 1));
        key(w, "name");
        str(w, name);
        key(w, "input");
        w.StartObject();
        w.EndObject();
      });
      open_tools_.emplace_back(index, blocks_ - 1);
      // Points open at the entry just added, since the delta below needs its block number.
      open = open_tools_.end() - 1;
    }
    const auto arguments = function ? string_member(*function, "arguments") : std::nullopt;
    // Fragments are passed on unparsed, because one alone is rarely complete JSON; the client
    // joins them.
    if (arguments && !arguments->empty())
      block_delta(open->second, [&](Writer& w) {
        key(w, "type");
        str(w, "input_json_delta");
        key(w, "partial_json");
        str(w, *arguments);
      });
  }
  return out;
}

// Runs once, either on the end marker or when called directly. An empty stream still gives a
// well-formed message, since start() comes first. The order is fixed: block stops, then
// message_delta with the stop reason and counts, then message_stop.
std::string EventWriter::finish() {
  if (finished_) return {};
  std::string out = start();
  finished_ = true;
  out += close_blocks(true);
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "type");
  str(w, "message_delta");
  key(w, "delta");
  w.StartObject();
  key(w, "stop_reason");
  str(w, stop_reason_);
  key(w, "stop_sequence");
  w.Null();
  w.EndObject();
  usage_object(w, input_tokens_, output_tokens_);
  w.EndObject();
  out += event("message_delta", buffer);
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// Ends the stream without stopping open blocks or sending message_stop. With finished_ set, later
// calls to feed() and finish() return nothing.
std::string EventWriter::error(std::string_view message) {
  finished_ = true;
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  key(w, "type");
  str(w, "error");
  key(w, "error");
  w.StartObject();
  key(w, "type");
  str(w, "api_error");
  key(w, "message");
  str(w, message);
  w.EndObject();
  w.EndObject();
  // If nothing was sent before, the opening event goes out ahead of the error.
  return start() + event("error", buffer);
}

}  // namespace varnhold::wire::anthropic
