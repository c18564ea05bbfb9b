// Chat completion answers of the local model as Response objects and Responses events.

#include "wire/responses_answer.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <utility>

#include "wire/dom_lookup.hpp"
#include "wire/json_text.hpp"

namespace varnhold::wire {
namespace {

using Value = rapidjson::Value;
using Item = ResponseEventWriter::Item;
using detail::member;
using detail::string_member;

// A count that is missing, negative, fractional or not a number reads as 0, so usage figures never
// make an answer fail.
std::uint64_t count_member(const Value& object, const char* name) {
  const Value* value = member(object, name);
  return value && value->IsUint64() ? value->GetUint64() : 0;
}

// Leaves `out` ready for the value. The name is written without escaping, so it must hold no
// quotes, backslashes or control characters.
void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void string_field(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  detail::append_json_string(out, value);
}

// The free-form input of a custom tool call: the `input` its function arguments carry, else the arguments.
std::string custom_input(const std::string& arguments) {
  rapidjson::Document document;
  document.Parse(arguments.data(), arguments.size());
  if (!document.HasParseError()) {
    // The stated length keeps a NUL inside the text. Arguments of {"input":"ls -l"} give ls -l.
    if (const Value* input = member(document, "input"); input && input->IsString())
      return std::string(input->GetString(), input->GetStringLength());
  }
  // Arguments that are not JSON, or carry no string `input`, pass through unchanged, so what the
  // model wrote still reaches the client.
  return arguments;
}

std::string_view item_status(const Item& item) { return item.done ? "completed" : "in_progress"; }

void write_output_text(std::string& out, std::string_view text) {
  out += R"({"type":"output_text","annotations":[],"logprobs":[],)";
  string_field(out, "text", text);
  out += '}';
}

// An output item; a message that is not done yet has no parts.
void write_item(std::string& out, const Item& item) {
  // The pieces below that follow the id each bring their own leading comma, so the optional
  // namespace can be left out without breaking the JSON.
  out += '{';
  string_field(out, "id", item.id);
  if (!item.tool_namespace.empty()) {
    out += ',';
    string_field(out, "namespace", item.tool_namespace);
  }
  switch (item.kind) {
    case Item::Kind::Message:
      out += R"(,"type":"message","role":"assistant","status":")";
      out += item_status(item);
      out += R"(","content":[)";
      // While the message is open its text travels in the delta events; the item itself shows the
      // text once `done` is set.
      if (item.done) write_output_text(out, item.text);
      out += ']';
      break;
    case Item::Kind::FunctionCall:
    case Item::Kind::CustomToolCall: {
      const bool custom = item.kind == Item::Kind::CustomToolCall;
      out += custom ? R"(,"type":"custom_tool_call","status":")" : R"(,"type":"function_call","status":")";
      out += item_status(item);
      out += "\",";
      string_field(out, "call_id", item.call_id);
      out += ',';
      string_field(out, "name", item.name);
      out += ',';
      // What the call passes is known once it is done.
      const std::string passed = !item.done ? std::string() : custom ? custom_input(item.text) : item.text;
      // An open call still writes its key, with an empty string, so the item has the same keys
      // before and after it is done.
      string_field(out, custom ? "input" : "arguments", passed);
      break;
    }
  }
  out += '}';
}

// How the response stands when it is written. `usage` holds input tokens, then output tokens. The
// two views own nothing, so their text must outlive the write_response() call.
struct Outcome {
  std::string_view status;  // "in_progress", "completed", "incomplete" or "failed"
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  std::string_view error;  // the message of a failure
};

// Writes one whole Response object, for a complete answer as well as for the events that carry a
// response. The echo values are already JSON text and are appended as they are; passing them
// through string_field() would turn objects and numbers into quoted strings.
void write_response(std::string& out, const ResponseFrame& frame, const Outcome& outcome,
                    const std::vector<Item>& items) {
  const ResponseEcho& echo = frame.echo;
  out += '{';
  string_field(out, "id", frame.id);
  out += R"(,"object":"response","created_at":)";
  out += std::to_string(frame.created_at);
  out += R"(,"status":")";
  out += outcome.status;
  out += R"(","background":false,"error":)";
  if (outcome.status == "failed") {
    out += R"({"code":"server_error",)";
    string_field(out, "message", outcome.error);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"incomplete_details":)";
  // The token limit is the one cause of "incomplete" here: both callers choose that status from
  // the finish reason "length".
  out += outcome.status == "incomplete" ? R"({"reason":"max_output_tokens"})" : "null";
  out += R"(,"instructions":)" + echo.instructions;
  out += R"(,"max_output_tokens":)" + echo.max_output_tokens;
  out += R"(,"metadata":)" + echo.metadata;
  out += ',';
  string_field(out, "model", frame.model);
  out += R"(,"output":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    write_item(out, items[i]);
  }
  out += R"(],"parallel_tool_calls":)" + echo.parallel_tool_calls;
  out += R"(,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},"store":false,"temperature":)" +
         echo.temperature;
  out += R"(,"text":)" + echo.text;
  out += R"(,"tool_choice":)" + echo.tool_choice;
  out += R"(,"tools":)" + echo.tools;
  out += R"(,"top_p":)" + echo.top_p;
  out += R"(,"truncation":"disabled","usage":)";
  // Without reported usage the field is null rather than zeros. With 12 prompt and 5 completion
  // tokens it says input 12, output 5, total 17.
  if (outcome.usage) {
    const auto [in, output] = *outcome.usage;
    out += R"({"input_tokens":)" + std::to_string(in) + R"(,"input_tokens_details":{"cached_tokens":0},)" +
           R"("output_tokens":)" + std::to_string(output) + R"(,"output_tokens_details":{"reasoning_tokens":0},)" +
           R"("total_tokens":)" + std::to_string(in + output) + '}';
  } else {
    out += "null";
  }
  out += '}';
}

// Makes an id from the part of the response id after its first underscore: for "resp_ab", a
// function call at index 2 becomes "fc_ab_2". Without an underscore, find() gives npos, adding 1
// wraps to 0, and the whole id is used. The index keeps the ids within one response distinct.
std::string item_id(const ResponseFrame& frame, Item::Kind kind, std::size_t index) {
  const std::string_view base = std::string_view(frame.id).substr(frame.id.find('_') + 1);
  const char* prefix = kind == Item::Kind::Message ? "msg_" : kind == Item::Kind::FunctionCall ? "fc_" : "ctc_";
  return prefix + std::string(base) + "_" + std::to_string(index);
}

// A call of the tool `name`, not done yet.
Item call_item(const ResponseFrame& frame, std::size_t index, std::string call_id, std::string_view name) {
  // The tool's name alone decides the kind, and the kind fixes the id prefix, the item's type and
  // which events the call gets.
  const auto kind = frame.custom_tools.contains(name) ? Item::Kind::CustomToolCall : Item::Kind::FunctionCall;
  Item item{kind, item_id(frame, kind, index), {}, std::move(call_id), std::string(name), false, {}};
  if (auto it = frame.tool_namespaces.find(name); it != frame.tool_namespaces.end()) item.tool_namespace = it->second;
  return item;
}

}  // namespace

// Builds the items as already done and writes them in one go, without the event writer. Errors
// come back as text for the caller; a missing usage or finish reason is not an error.
std::expected<std::string, std::string> response_from_chat(const ResponseFrame& frame, std::string_view chat_answer) {
  rapidjson::Document document;
  // The iterative parser keeps its state on the heap instead of recursing, so deeply nested input
  // does not use up the call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(chat_answer.data(), chat_answer.size());
  if (document.HasParseError() || !document.IsObject()) return std::unexpected("the answer is not a JSON object");
  const Value* choices = member(document, "choices");
  if (choices == nullptr || !choices->IsArray() || choices->Empty()) return std::unexpected("the answer has no choices");
  const Value& choice = (*choices)[0];
  const Value* message = member(choice, "message");
  if (message == nullptr || !message->IsObject()) return std::unexpected("the answer's choice has no message");

  // The text, if there is any, takes index 0 and the calls follow: text plus one call gives
  // indexes 0 and 1, while a call without text gets 0.
  std::vector<Item> items;
  if (const std::string_view text = string_member(*message, "content"); !text.empty())
    items.push_back(
        Item{Item::Kind::Message, item_id(frame, Item::Kind::Message, 0), std::string(text), {}, {}, true, {}});
  if (const Value* calls = member(*message, "tool_calls"); calls && calls->IsArray()) {
    for (const Value& call : calls->GetArray()) {
      const Value* function = member(call, "function");
      // A skipped entry takes no index, since the index comes from the number of items kept so
      // far.
      if (function == nullptr) continue;
      Item item = call_item(frame, items.size(), std::string(string_member(call, "id")),
                            string_member(*function, "name"));
      item.text = std::string(string_member(*function, "arguments"));
      // Must be set before write_response(), which would otherwise write the call as in progress
      // with empty arguments.
      item.done = true;
      items.push_back(std::move(item));
    }
  }
  Outcome outcome{string_member(choice, "finish_reason") == "length" ? "incomplete" : "completed", std::nullopt, {}};
  if (const Value* usage = member(document, "usage"); usage && usage->IsObject())
    outcome.usage = {count_member(*usage, "prompt_tokens"), count_member(*usage, "completion_tokens")};
  std::string out;
  write_response(out, frame, outcome, items);
  return out;
}

ResponseEventWriter::ResponseEventWriter(ResponseFrame frame) : frame_(std::move(frame)) {}

// Opens an event and leaves its JSON object unfinished after a comma: the caller must add at least
// one field and then close with "}\n\n". Numbers start at 0 and rise by one per event, so events
// must be opened in the order they are sent.
std::string& ResponseEventWriter::event(std::string& out, std::string_view type) {
  out += "event: ";
  out += type;
  out += "\ndata: {\"type\":\"";
  out += type;
  out += "\",\"sequence_number\":";
  out += std::to_string(sequence_++);
  out += ',';
  return out;
}

// Sends the two opening events once. line(), finish() and fail() call it before their own events,
// so the client sees them first whichever of these comes first.
void ResponseEventWriter::start(std::string& out) {
  if (started_) return;
  started_ = true;
  for (const char* type : {"response.created", "response.in_progress"}) {
    key(event(out, type), "response");
    write_response(out, frame_, Outcome{"in_progress", std::nullopt, {}}, {});
    out += "}\n\n";
  }
}

// Opens an item and announces it. A new message closes whatever is open; a new call closes just an
// open message, so parallel calls stay open side by side. The index is the item's place in
// `items_`, which is never reordered, so it serves as output_index to the end.
std::size_t ResponseEventWriter::add_item(Item item, std::string& out) {
  if (item.kind == Item::Kind::Message) {
    close_open(out);
  } else if (open_message_) {
    // The exchange clears `open_message_` as the index is taken, so the message cannot be closed a
    // second time.
    close_item(*std::exchange(open_message_, std::nullopt), out);
  }
  const std::size_t index = items_.size();
  items_.push_back(std::move(item));
  if (items_[index].kind == Item::Kind::Message)
    open_message_ = index;
  else
    open_calls_.push_back(index);
  auto& e = event(out, "response.output_item.added");
  e += "\"output_index\":" + std::to_string(index) + ",";
  key(e, "item");
  write_item(e, items_[index]);
  e += "}\n\n";
  // A message also announces its one content part, empty at first, which the text deltas then
  // fill.
  if (items_[index].kind == Item::Kind::Message) {
    auto& part = event(out, "response.content_part.added");
    string_field(part, "item_id", items_[index].id);
    part += ",\"output_index\":" + std::to_string(index) + R"(,"content_index":0,"part":)";
    write_output_text(part, "");
    part += "}\n\n";
  }
  return index;
}

// Closes the message, then the calls in the order they were opened. Both are cleared on the way,
// so calling it again writes nothing.
void ResponseEventWriter::close_open(std::string& out) {
  if (open_message_) close_item(*std::exchange(open_message_, std::nullopt), out);
  for (const std::size_t index : std::exchange(open_calls_, {})) close_item(index, out);
}

// Sends the item's gathered content in full, then the finished item. The caller has already taken
// the index out of the open ones.
void ResponseEventWriter::close_item(std::size_t index, std::string& out) {
  Item& item = items_[index];
  const std::string head = "\"item_id\":\"" + item.id + "\",\"output_index\":" + std::to_string(index) + ",";
  switch (item.kind) {
    case Item::Kind::Message:
      event(out, "response.output_text.done") += head + R"("content_index":0,"logprobs":[],)";
      string_field(out, "text", item.text);
      out += "}\n\n";
      event(out, "response.content_part.done") += head + R"("content_index":0,"part":)";
      write_output_text(out, item.text);
      out += "}\n\n";
      break;
    case Item::Kind::FunctionCall:
      event(out, "response.function_call_arguments.done") += head;
      string_field(out, "name", item.name);
      out += ',';
      string_field(out, "arguments", item.text);
      out += "}\n\n";
      break;
    case Item::Kind::CustomToolCall: {
      // The free-form input is known once the call's arguments are complete.
      const std::string input = custom_input(item.text);
      // The whole input goes out as a single delta, because tool_delta() sends none for custom
      // tools.
      event(out, "response.custom_tool_call_input.delta") += head;
      string_field(out, "delta", input);
      out += "}\n\n";
      event(out, "response.custom_tool_call_input.done") += head;
      string_field(out, "input", input);
      out += "}\n\n";
      break;
    }
  }
  // Set before write_item() below, which leaves out the text or arguments of an item that is not
  // done.
  item.done = true;
  auto& e = event(out, "response.output_item.done");
  e += "\"output_index\":" + std::to_string(index) + ",";
  key(e, "item");
  write_item(e, item);
  e += "}\n\n";
}

// Text with no open message starts a new one, closing any open calls. So text, call, text gives
// three items, not one message in two pieces.
void ResponseEventWriter::text_delta(std::string_view delta, std::string& out) {
  if (!open_message_)
    add_item(Item{Item::Kind::Message, item_id(frame_, Item::Kind::Message, items_.size()), {}, {}, {}, false, {}},
             out);
  // Taken after add_item(), whose push_back may move the items and leave an earlier reference
  // dangling.
  Item& item = items_[*open_message_];
  item.text += delta;
  auto& e = event(out, "response.output_text.delta");
  string_field(e, "item_id", item.id);
  e += ",\"output_index\":" + std::to_string(*open_message_) + R"(,"content_index":0,"logprobs":[],)";
  string_field(e, "delta", delta);
  e += "}\n\n";
}

// Adds one fragment of a tool call. `index` is the call's number in the chat stream, not its
// output index: after a text item, chat call 0 is output item 1, and `tool_items_` remembers that
// pairing.
void ResponseEventWriter::tool_delta(std::size_t index, std::string_view id, std::string_view name,
                                     std::string_view arguments, std::string& out) {
  std::optional<std::size_t> item_index;
  for (const auto& [chat_index, item] : tool_items_)
    if (chat_index == index) item_index = item;
  if (!item_index) {
    // A call that arrives without an id gets one from its chat index, such as "call_0", so the
    // client has something to answer to.
    item_index = add_item(
        call_item(frame_, items_.size(), id.empty() ? "call_" + std::to_string(index) : std::string(id), name), out);
    tool_items_.emplace_back(index, *item_index);
  } else if (std::ranges::find(open_calls_, *item_index) == open_calls_.end()) {
    return;  // a call closed by text that came after it gets nothing more
  }
  Item& item = items_[*item_index];
  // The first name that is not empty stays; a server that repeats the name in later fragments does
  // not change it.
  if (item.name.empty() && !name.empty()) item.name = std::string(name);
  if (arguments.empty()) return;
  item.text += arguments;
  // A custom tool's arguments are JSON wrapped around the input, so fragments of them would mean
  // nothing to the client. They are gathered here and unwrapped in close_item().
  if (item.kind != Item::Kind::FunctionCall) return;
  auto& e = event(out, "response.function_call_arguments.delta");
  string_field(e, "item_id", item.id);
  e += ",\"output_index\":" + std::to_string(*item_index) + ",";
  string_field(e, "delta", arguments);
  e += "}\n\n";
}

// Reads one line of the event stream, without its newline. Lines that are not data, and data that
// is not a JSON object, are passed over without ending the stream.
void ResponseEventWriter::line(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return;
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  // The marker does not complete the response; finish() does, once the caller knows that the
  // stream ended.
  if (payload == "[DONE]") return;
  // A chunk's values fit a small buffer on the stack; the allocator takes the heap beyond it.
  char values[2048];
  // Declared before `chunk`, which uses it, so that it is destroyed after it.
  rapidjson::MemoryPoolAllocator<> allocator(values, sizeof values);
  rapidjson::Document chunk(&allocator, 256);
  chunk.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
  if (chunk.HasParseError() || !chunk.IsObject()) return;
  if (const Value* error = member(chunk, "error")) {
    std::string_view message = string_member(*error, "message");
    // fail() calls start() itself, so an error in the very first chunk still follows the opening
    // events. It also sets `over_`, which stops consume() from reading further lines.
    out += fail(message.empty() ? std::string_view("the local model reported an error") : message);
    return;
  }
  start(out);
  // Read before the choices are checked, because a chunk with usage may have an empty choices
  // list. Later figures replace earlier ones instead of adding to them.
  if (const Value* usage = member(chunk, "usage"); usage && usage->IsObject()) {
    usage_ = true;
    input_tokens_ = count_member(*usage, "prompt_tokens");
    output_tokens_ = count_member(*usage, "completion_tokens");
  }
  const Value* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->IsArray() || choices->Empty()) return;
  const Value& choice = (*choices)[0];
  if (const std::string_view reason = string_member(choice, "finish_reason"); !reason.empty())
    finish_reason_ = std::string(reason);
  const Value* delta = member(choice, "delta");
  if (delta == nullptr) return;
  if (const std::string_view text = string_member(*delta, "content"); !text.empty()) text_delta(text, out);
  const Value* calls = member(*delta, "tool_calls");
  if (calls == nullptr || !calls->IsArray()) return;
  for (const Value& call : calls->GetArray()) {
    const Value* index = member(call, "index");
    const Value* function = member(call, "function");
    // Stands in for a missing function, so the lookups below have a value to search.
    const Value none;
    // A call without an unsigned integer index counts as call 0.
    tool_delta(index && index->IsUint() ? index->GetUint() : 0, string_member(call, "id"),
               string_member(function ? *function : none, "name"),
               string_member(function ? *function : none, "arguments"), out);
  }
}

// May return nothing when the chunk completes no line that makes an event. Call more() before the
// next feed(): the bytes it holds come before the next chunk, and reading them later would put the
// stream out of order.
std::string ResponseEventWriter::feed(std::string_view chunk) {
  std::string out;
  consume(chunk, out);
  return out;
}

std::string ResponseEventWriter::more() {
  std::string out;
  if (held_.empty()) return out;
  // `held_` is emptied first, so the next more() returns nothing. `first_out_` is already set by
  // then, so consume() reads through to the end this time.
  const std::string held = std::exchange(held_, std::string());
  consume(held, out);
  return out;
}

// Cuts the bytes into lines. An unfinished tail waits in `pending_`: "data: {" followed by "}\n"
// is read as the one line "data: {}".
void ResponseEventWriter::consume(std::string_view chunk, std::string& out) {
  while (!over_ && !chunk.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(chunk);
      break;
    }
    // A line that lies whole within the chunk is read in place, without a copy.
    if (pending_.empty()) {
      line(chunk.substr(0, lf), out);
    } else {
      pending_.append(chunk.substr(0, lf));
      line(pending_, out);
      pending_.clear();
    }
    chunk.remove_prefix(lf + 1);
    if (!first_out_ && !out.empty()) {
      first_out_ = true;
      // The rest is copied because `chunk` only views the caller's bytes. It may end in the middle
      // of a line; consume() moves that tail to `pending_` when more() reads it.
      held_.assign(chunk);
      return;
    }
  }
}

// Reads what is left in order, first the held bytes, then a last line without a newline. After the
// final event it returns no further events.
std::string ResponseEventWriter::finish() {
  std::string out = more();
  if (over_) return out;
  if (!pending_.empty()) {
    const std::string last = std::move(pending_);
    pending_.clear();
    line(last, out);
    // The last line may itself have reported an error, and then "response.failed" has already
    // closed the stream.
    if (over_) return out;
  }
  // A stream that brought no usable chunk still gets its opening events, followed by a response
  // with no output.
  start(out);
  // Must come before the final response is written, so that its items are done and carry their
  // full text.
  close_open(out);
  over_ = true;
  // Without any finish reason the comparison is false, and the response counts as completed.
  const bool incomplete = finish_reason_ == "length";
  const std::string_view type = incomplete ? "response.incomplete" : "response.completed";
  key(event(out, type), "response");
  Outcome outcome{incomplete ? "incomplete" : "completed", std::nullopt, {}};
  if (usage_) outcome.usage = {input_tokens_, output_tokens_};
  write_response(out, frame_, outcome, items_);
  out += "}\n\n";
  return out;
}

// The first ending wins: after finish() or an earlier fail() it returns an empty string. Open
// items get no closing events, so the failed response lists them as in progress, without their
// partial text or arguments. Usage is included if it had been reported.
std::string ResponseEventWriter::fail(std::string_view message) {
  std::string out;
  if (over_) return out;
  start(out);
  over_ = true;
  failed_ = true;
  key(event(out, "response.failed"), "response");
  Outcome outcome{"failed", std::nullopt, message};
  if (usage_) outcome.usage = {input_tokens_, output_tokens_};
  write_response(out, frame_, outcome, items_);
  out += "}\n\n";
  return out;
}

}  // namespace varnhold::wire
