// Writes a chat request as JSON: the modelled keys compact and in the key order of their records, each
// record's kept keys last, as received.

#include <charconv>
#include <string>

#include "wire/float_text.hpp"
#include "wire/json_io.hpp"
#include "wire/json_text.hpp"

namespace varnhold::wire {

namespace {

// A kept JSON value; a record built in code may leave it empty, and it is still written as a JSON value.
std::string_view json_or_null(const std::string& json) {
  // The view points into the argument, so the string passed in must outlive its use; the callers
  // here append it at once.
  return json.empty() ? std::string_view("null") : std::string_view(json);
}

// Appends the members of one JSON object, putting the commas between them. Lives for one object.
class ObjectWriter {
 public:
  // The opening brace goes out on construction, so an object that gets no members is still written
  // as {}.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written when the writer leaves scope. A nested writer must therefore be
  // destroyed before its parent adds another member, which is why the callers below open an inner
  // block for each nested object.
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would append a second closing brace to the same buffer when it was destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes `"name":` and leaves the value to the caller.
  std::string& key(std::string_view name) {
    // The name is copied without escaping, so it has to be a plain literal with no quotes or
    // backslashes. The returned reference is the shared output buffer, and the caller must append
    // exactly one JSON value to it before the next key.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void string(std::string_view name, std::string_view value) { detail::append_json_string(key(name), value); }
  // The keys a record kept, as received. Ends the object's members.
  void kept(const RawMembers& members) {
    // Unlike the literals given to key(), these names came from input and are escaped. The values
    // are already JSON text and are appended without quoting.
    for (const RawMember& member : members) {
      if (!first_) out_.push_back(',');
      first_ = false;
      detail::append_json_string(out_, member.key);
      out_.push_back(':');
      out_ += json_or_null(member.value);
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_image_url(std::string& out, const ImageUrl& image) {
  ObjectWriter object(out);
  object.string("url", image.url);
  if (image.detail) object.string("detail", *image.detail);
  object.kept(image.extra);
}

// Writes one of three shapes: null for no content, a JSON string for plain text, or an array of
// parts.
void write_content(std::string& out, const MessageContent& content) {
  if (content.is_none()) {
    out += "null";
    return;
  }
  if (content.is_text()) {
    detail::append_json_string(out, content.text());
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!first) out.push_back(',');
    first = false;
    // The raw text is a complete value with its own braces, so it is written before any
    // ObjectWriter is made for the part. The comma above has already been placed, so the list
    // stays well formed.
    if (part.type == ContentPart::Type::Other) {
      out += json_or_null(part.raw);
      continue;
    }
    // Lives for one turn of the loop, so its closing brace lands before the comma of the next
    // part.
    ObjectWriter object(out);
    if (part.type == ContentPart::Type::Text) {
      object.string("type", "text");
      object.string("text", part.text);
    } else {
      object.string("type", "image_url");
      write_image_url(object.key("image_url"), part.image_url);
    }
    object.kept(part.extra);
  }
  out.push_back(']');
}

void write_tool_call(std::string& out, const ToolCall& call) {
  ObjectWriter object(out);
  object.string("id", call.id);
  object.string("type", call.type);
  {
    // The inner block closes this object before the call's own kept keys follow; without it they
    // would end up inside "function".
    ObjectWriter function(object.key("function"));
    function.string("name", call.function.name);
    // The arguments are JSON carried inside a string, so they are escaped once more: {"a":1} is
    // written as "{\"a\":1}".
    function.string("arguments", call.function.arguments);
    function.kept(call.function.extra);
  }
  object.kept(call.extra);
}

void write_message(std::string& out, const ChatMessage& message, const WriteOptions& options) {
  ObjectWriter object(out);
  // For a local target the developer role is written as system; the message itself is left
  // unchanged, and other targets get the role as it stands.
  const bool as_system = options.local && message.role == MessageRole::Developer;
  object.string("role", role_name(as_system ? MessageRole::System : message.role));
  write_content(object.key("content"), message.content);
  if (message.name) object.string("name", *message.name);
  if (message.tool_call_id) object.string("tool_call_id", *message.tool_call_id);
  // A list that is set but empty is written as [], while an unset one leaves the key out.
  if (message.tool_calls) {
    // The same buffer as out, under another name; the brackets and calls are appended to it in
    // order.
    std::string& list = object.key("tool_calls");
    list.push_back('[');
    for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
      if (i > 0) list.push_back(',');
      write_tool_call(list, (*message.tool_calls)[i]);
    }
    list.push_back(']');
  }
  object.kept(message.extra);
}

void write_tool(std::string& out, const Tool& tool) {
  ObjectWriter object(out);
  object.string("type", tool.type);
  {
    ObjectWriter function(object.key("function"));
    function.string("name", tool.function.name);
    if (tool.function.description) function.string("description", *tool.function.description);
    // The schema is already JSON text and goes in unquoted. Empty text has to be skipped, as it
    // would leave the key without a value.
    if (!tool.function.parameters.text.empty()) function.key("parameters") += tool.function.parameters.text;
    function.kept(tool.function.extra);
  }
  object.kept(tool.extra);
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
  // A mode such as auto is written as a bare JSON string; the other alternative is an object that
  // names a function.
  if (const auto* text = std::get_if<std::string>(&choice.value)) {
    detail::append_json_string(out, *text);
    return;
  }
  const auto& named = std::get<ToolChoiceObject>(choice.value);
  ObjectWriter object(out);
  object.string("type", named.type);
  {
    ObjectWriter function(object.key("function"));
    function.string("name", named.function.name);
    function.kept(named.function.extra);
  }
  object.kept(named.extra);
}

template <typename T, typename Write>
void write_list(std::string& out, const std::vector<T>& items, Write write) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

// Measures by writing: the result is the length in bytes of the tools array exactly as
// write_chat_request would emit it. An empty list gives 2, for the brackets.
std::uint64_t tools_json_size(const std::vector<Tool>& tools) {
  std::string out;
  write_list(out, tools, write_tool);
  return out.size();
}

namespace {

// Room for the written request: its message texts plus a margin per message and for escapes, so
// that a typical request is written without the buffer growing.
std::size_t size_hint(const ChatCompletionRequest& request) {
  // With an 8-character model and one text message of 1000 characters this is 256 + 8 + 64 + 1000
  // = 1328, and the eighth added at the end makes 1494. Tools and tool calls are not counted; the
  // string still grows if the estimate is short.
  std::size_t size = 256 + request.model.size();
  for (const ChatMessage& message : request.messages) {
    size += 64;
    if (message.content.is_text()) {
      size += message.content.text().size();
    } else {
      for (const ContentPart& part : message.content.parts())
        size += 64 + part.text.size() + part.image_url.url.size() + part.raw.size();
    }
  }
  return size + size / 8;
}

}  // namespace

std::string write_chat_request(const ChatCompletionRequest& request, const WriteOptions& options) {
  std::string out;
  out.reserve(size_hint(request));
  {
    // The enclosing block makes the destructor append the final brace before out is returned.
    ObjectWriter object(out);
    object.string("model", request.model);
    write_list(object.key("messages"), request.messages,
               [&](std::string& out, const ChatMessage& message) { write_message(out, message, options); });
    if (request.temperature) append_json_float(object.key("temperature"), *request.temperature);
    if (request.top_p) append_json_float(object.key("top_p"), *request.top_p);
    if (request.max_tokens) {
      // to_chars writes no terminating null, so the digits are appended up to result.ptr.
      char digits[16];
      const auto result = std::to_chars(digits, digits + sizeof digits, *request.max_tokens);
      object.key("max_tokens").append(digits, result.ptr);
    }
    // An explicit false is written too; the key is left out just when the field is unset.
    if (request.stream) object.key("stream") += *request.stream ? "true" : "false";
    if (request.stream_options) {
      ObjectWriter options(object.key("stream_options"));
      options.key("include_usage") += request.stream_options->include_usage ? "true" : "false";
      options.kept(request.stream_options->extra);
    }
    if (request.tools) write_list(object.key("tools"), *request.tools, write_tool);
    if (request.tool_choice) write_tool_choice(object.key("tool_choice"), *request.tool_choice);
    if (request.stop) {
      std::string& stop = object.key("stop");
      if (const auto* text = std::get_if<std::string>(&request.stop->value)) {
        detail::append_json_string(stop, *text);
      } else {
        write_list(stop, std::get<std::vector<std::string>>(request.stop->value),
                   [](std::string& out, const std::string& text) { detail::append_json_string(out, text); });
      }
    }
    object.kept(request.extra);
  }
  return out;
}

}  // namespace varnhold::wire
