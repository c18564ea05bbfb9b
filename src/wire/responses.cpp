// Reads a Responses request into the chat completions terms of the route decision and the local model.

#include "wire/responses.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <limits>

#include "wire/json_text.hpp"

namespace varnhold::wire {
namespace {

using Value = rapidjson::Value;

// Serialises the parsed value again in compact form, so whitespace from the request body is gone
// and the length may differ from what was received.
std::string json_text(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The view points into the parsed document, so anything stored in the result is copied into a
// std::string first. A value that is not a string reads as empty, the same as an empty string. The
// explicit length keeps text with embedded null characters whole.
std::string_view string_of(const Value& value) {
  return value.IsString() ? std::string_view(value.GetString(), value.GetStringLength()) : std::string_view();
}

// Returns null when the key is absent or the value is not an object. A key whose value is JSON
// null gives a valid pointer, so callers that care test IsNull themselves.
const Value* member(const Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string_view string_member(const Value& object, const char* name) {
  const Value* value = member(object, name);
  return value ? string_of(*value) : std::string_view();
}

// Tools the API runs itself; the local model has none of them.
bool is_hosted_tool(std::string_view type) {
  // A type matches by its exact name or by that name followed by _20, so file_search_20xx counts
  // as hosted but file_search_v2 does not.
  static constexpr std::array<std::string_view, 9> kHosted = {
      "web_search", "web_search_preview", "file_search",      "code_interpreter", "computer_use",
      "computer_use_preview", "image_generation", "mcp", "local_shell"};
  for (std::string_view hosted : kHosted)
    if (type == hosted || type.starts_with(std::string(hosted) + "_20")) return true;  // dated variants
  return false;
}

ChatMessage message_of(MessageRole role, MessageContent content) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

// A custom tool takes free text, which a chat function cannot. It is offered as a function with
// one required string, input, and tool_call wraps earlier calls in the same shape so that history
// and schema agree.
constexpr std::string_view kCustomParameters =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})";

// Fills the request it refers to, which must outlive it. A part that cannot be translated is
// reported through refuse, which records a reason instead of stopping the read, so the remaining
// keys are still processed.
class Reader {
 public:
  explicit Reader(ResponsesRequest& out) : out_(out) {}

  void refuse(std::string reason) {
    // The first reason wins; later ones are dropped. Since this returns void, the methods below
    // can write return refuse(...) to record the reason and leave in one step.
    if (!out_.not_local) out_.not_local = std::move(reason);
  }

  void instructions(const Value& value) {
    // An explicit null counts as no instructions and is not a refusal.
    if (value.IsNull()) return;
    if (!value.IsString()) return refuse("instructions are not text");
    out_.chat.messages.push_back(message_of(MessageRole::System, std::string(string_of(value))));
  }

  void input(const Value& value) {
    if (value.IsString()) {
      out_.items = 1;
      out_.chat.messages.push_back(message_of(MessageRole::User, std::string(string_of(value))));
      return;
    }
    if (!value.IsArray()) return refuse("input is neither text nor a list of items");
    // Counts the items as received, including those that add no message of their own, such as
    // reasoning items or a tool call joined to an earlier turn.
    out_.items = value.Size();
    for (const Value& item : value.GetArray()) this->item(item);
  }

  void tools(const Value& value) {
    if (!value.IsArray()) return refuse("tools is not a list");
    // Collected aside and stored at the end, so a malformed list leaves chat.tools unset. It also
    // stays unset when nothing but hosted tools was offered, and read_responses_request relies on
    // that when it settles the tool choice.
    std::vector<Tool> tools;
    for (const Value& tool : value.GetArray()) {
      const std::string_view type = string_member(tool, "type");
      if (type == "namespace") {
        const Value* inner = member(tool, "tools");
        if (inner == nullptr || !inner->IsArray()) return refuse("a namespace tool lists no tools");
        for (const Value& nested : inner->GetArray()) {
          // Nested tools join the same flat list as the others; the namespace name is kept
          // separately under the tool's name.
          add_tool(nested, tools);
          out_.tool_namespaces.emplace(string_member(nested, "name"), string_member(tool, "name"));
        }
      } else if (!is_hosted_tool(type)) {
        add_tool(tool, tools);
      }
    }
    if (!tools.empty()) out_.chat.tools = std::move(tools);
  }

  void tool_choice(const Value& value) {
    if (value.IsString()) {
      out_.chat.tool_choice = ToolChoice{std::string(string_of(value))};
      return;
    }
    const std::string_view type = string_member(value, "type");
    if (type == "function" || type == "custom") {
      // A forced custom tool is named as a function as well, because add_tool offers custom tools
      // as functions.
      out_.chat.tool_choice =
          ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{std::string(string_member(value, "name"))}}};
    } else if (type == "allowed_tools") {
      out_.chat.tool_choice = ToolChoice{std::string(string_member(value, "mode"))};
    } else {
      refuse("tool_choice forces the hosted tool " + std::string(type));
    }
  }

  // Turns the format into a response_format member of the chat request. A missing format, a format
  // without a type, and plain text all add nothing.
  void text(const Value& value) {
    const Value* format = member(value, "format");
    if (format == nullptr) return;
    const std::string_view type = string_member(*format, "type");
    if (type == "json_object") {
      out_.chat.extra.push_back(RawMember{"response_format", R"({"type":"json_object"})"});
    } else if (type == "json_schema") {
      // The fields sit directly in format here but under json_schema in a chat request. So
      // {"type":"json_schema","name":"a","schema":{}} becomes
      // {"type":"json_schema","json_schema":{"name":"a","schema":{}}}. Absent fields are skipped,
      // and type itself is not copied into the inner object.
      std::string schema = "{";
      bool first = true;
      for (const char* key : {"name", "schema", "strict", "description"}) {
        if (const Value* v = member(*format, key)) {
          if (!first) schema += ',';
          first = false;
          detail::append_json_string(schema, key);
          schema += ':' + json_text(*v);
        }
      }
      schema += '}';
      out_.chat.extra.push_back(RawMember{"response_format", R"({"type":"json_schema","json_schema":)" + schema + "}"});
    } else if (!type.empty() && type != "text") {
      refuse("text format " + std::string(type) + " is not known");
    }
  }

 private:
  // Appends the tool to the list as a chat function, or leaves the list alone when the tool is
  // hosted, unknown or unnamed. The last two also refuse the request.
  void add_tool(const Value& tool, std::vector<Tool>& tools) {
    const std::string_view type = string_member(tool, "type");
    Tool out{"function", {}, {}};
    out.function.name = std::string(string_member(tool, "name"));
    if (const Value* description = member(tool, "description"); description && description->IsString())
      out.function.description = std::string(string_of(*description));
    if (type == "function") {
      // A null or missing schema leaves the text empty, and the request writer then omits the
      // parameters key.
      if (const Value* parameters = member(tool, "parameters"); parameters && !parameters->IsNull())
        out.function.parameters = RawJson{json_text(*parameters)};
      // Kept on the function rather than the tool, so it is written inside the "function" object.
      if (const Value* strict = member(tool, "strict"); strict && strict->IsBool())
        out.function.extra.push_back(RawMember{"strict", json_text(*strict)});
    } else if (type == "custom") {
      out.function.parameters = RawJson{std::string(kCustomParameters)};
      // The name is remembered because, once converted, a custom tool looks like any other
      // function in the list.
      out_.custom_tools.insert(out.function.name);
    } else if (is_hosted_tool(type)) {
      // Reached for hosted tools nested in a namespace; tools() has already filtered out those at
      // the top level.
      return;
    } else {
      return refuse("tool type " + std::string(type) + " is not known");
    }
    // Checked after the hosted case, since hosted tools are identified by type and need no name.
    if (out.function.name.empty()) return refuse("a tool has no name");
    tools.push_back(std::move(out));
  }

  void item(const Value& item) {
    if (!item.IsObject()) return refuse("an input item is not an object");
    std::string_view type = string_member(item, "type");
    // A message may leave out its type; an item with a role and no type is read as one.
    if (type.empty() && member(item, "role") != nullptr) type = "message";
    if (type == "message") return message(item);
    if (type == "function_call" || type == "custom_tool_call") return tool_call(item, type == "custom_tool_call");
    if (type == "function_call_output" || type == "custom_tool_call_output") return tool_output(item);
    if (type == "reasoning") {
      // A summary would be conversation the local model cannot be shown faithfully.
      const Value* summary = member(item, "summary");
      // Reasoning without a summary is dropped silently and the request can still be served
      // locally.
      if (summary != nullptr && summary->IsArray() && !summary->Empty())
        refuse("a reasoning item has a summary");
      return;
    }
    refuse("input items of type " + std::string(type.empty() ? "(none)" : type) + " cannot be translated");
  }

  void message(const Value& item) {
    const std::string_view role = string_member(item, "role");
    // Left uninitialised on purpose of the chain below: each branch either sets it or returns.
    MessageRole chat_role;
    if (role == "user") chat_role = MessageRole::User;
    else if (role == "assistant") chat_role = MessageRole::Assistant;
    else if (role == "system") chat_role = MessageRole::System;
    else if (role == "developer") chat_role = MessageRole::Developer;
    else return refuse("a message has the role " + std::string(role));

    const Value* content = member(item, "content");
    if (content == nullptr) return refuse("a message has no content");
    if (content->IsString()) {
      out_.chat.messages.push_back(message_of(chat_role, std::string(string_of(*content))));
      return;
    }
    if (!content->IsArray()) return refuse("a message's content is neither text nor a list of parts");
    std::vector<ContentPart> parts;
    // Decides the final shape: one image keeps the whole message as a list of parts, otherwise the
    // parts are merged into one text.
    bool images = false;
    for (const Value& part : content->GetArray()) {
      const std::string_view type = string_member(part, "type");
      if (type == "input_text" || type == "output_text") {
        parts.push_back(ContentPart::make_text(std::string(string_member(part, "text"))));
      } else if (type == "refusal") {
        // A refusal is carried over as ordinary text, so the model still sees what was said in
        // that turn.
        parts.push_back(ContentPart::make_text(std::string(string_member(part, "refusal"))));
      } else if (type == "input_image" && !string_member(part, "image_url").empty()) {
        // Reached when image_url is a non-empty string; an image given in another way falls
        // through to the refusal below.
        ImageUrl image{std::string(string_member(part, "image_url")), std::nullopt, {}};
        if (const Value* detail = member(part, "detail"); detail && detail->IsString())
          image.detail = std::string(string_of(*detail));
        parts.push_back(ContentPart::make_image(std::move(image)));
        images = true;
      } else {
        return refuse("message parts of type " + std::string(type) + " cannot be translated");
      }
    }
    // Text alone is sent as one text, which every local server takes.
    if (!images) {
      MessageContent joined(std::move(parts));
      out_.chat.messages.push_back(message_of(chat_role, joined.text_content()));
      return;
    }
    out_.chat.messages.push_back(message_of(chat_role, std::move(parts)));
  }

  void tool_call(const Value& item, bool custom) {
    ToolCall call;
    call.id = std::string(string_member(item, "call_id"));
    call.type = "function";
    call.function.name = std::string(string_member(item, "name"));
    // Free text becomes the JSON object promised by kCustomParameters: the input say "hi" turns
    // into {"input":"say \"hi\""}. Function calls already carry their arguments as JSON text and
    // are copied as they are.
    if (custom) {
      call.function.arguments = "{\"input\":";
      detail::append_json_string(call.function.arguments, string_member(item, "input"));
      call.function.arguments += '}';
    } else {
      call.function.arguments = std::string(string_member(item, "arguments"));
    }
    // Calls that follow an assistant turn belong to it.
    auto& messages = out_.chat.messages;
    // Two calls in a row therefore share one assistant message. After a tool output the last
    // message has the tool role, so the next call starts a new assistant message with no content.
    if (messages.empty() || messages.back().role != MessageRole::Assistant) {
      messages.push_back(message_of(MessageRole::Assistant, MessageContent::none()));
    }
    auto& calls = messages.back().tool_calls;
    // The list is created on the first call, so an assistant turn without calls keeps it unset.
    if (!calls) calls.emplace();
    calls->push_back(std::move(call));
  }

  void tool_output(const Value& item) {
    const Value* output = member(item, "output");
    std::string text;
    if (output != nullptr && output->IsString()) {
      text = std::string(string_of(*output));
    } else if (output != nullptr && output->IsArray()) {
      for (const Value& part : output->GetArray()) {
        const std::string_view type = string_member(part, "type");
        if (type != "input_text" && type != "output_text")
          return refuse("tool output parts of type " + std::string(type) + " cannot be translated");
        // A newline goes in once there is text before it: parts "a" and "b" give "a\nb", while an
        // empty first part adds no leading newline.
        if (!text.empty()) text += '\n';
        text += string_member(part, "text");
      }
    } else {
      return refuse("a tool output is neither text nor a list of parts");
    }
    ChatMessage message = message_of(MessageRole::Tool, std::move(text));
    // Links the output to the call that tool_call stored with the same call_id.
    message.tool_call_id = std::string(string_member(item, "call_id"));
    out_.chat.messages.push_back(std::move(message));
  }

  ResponsesRequest& out_;
};

}  // namespace

// Returns nothing when the body is not valid JSON, is not an object, or has no string model. Other
// obstacles still give a request, with not_local holding the reason, so the caller can tell a
// malformed body from one the local model cannot serve.
std::optional<ResponsesRequest> read_responses_request(std::string_view body) {
  rapidjson::Document document;
  // The iterative parser keeps nesting on its own stack instead of the call stack, invalid UTF-8
  // is an error, and full precision matters because numbers are written out again for the echo.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                 rapidjson::kParseFullPrecisionFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  const Value* model = member(document, "model");
  if (model == nullptr || !model->IsString()) return std::nullopt;

  ResponsesRequest out;
  out.model = std::string(string_of(*model));
  out.chat.model = out.model;
  Reader reader(out);
  // Instructions come first, whatever the order of the keys.
  if (const Value* v = member(document, "instructions")) {
    // The loop below has no branch for this key, so the instructions are not added twice.
    reader.instructions(*v);
    out.echo.instructions = json_text(*v);
  }
  // Keys arrive in any order, so no branch may depend on another having run; checks that span keys
  // come after the loop. Keys without a branch are ignored.
  for (const auto& [key_value, value] : document.GetObject()) {
    const std::string_view key = string_of(key_value);
    if (key == "stream") {
      out.stream = value.IsBool() && value.GetBool();
      // Set just for true, so a request that does not stream leaves the key out of the chat form.
      if (out.stream) out.chat.stream = true;
    } else if (key == "input") {
      reader.input(value);
    } else if (key == "previous_response_id" || key == "conversation") {
      // A null here means no earlier conversation is referred to, so nothing is refused.
      if (!value.IsNull()) reader.refuse(std::string(key) + " needs the stored conversation");
    } else if (key == "background") {
      if (value.IsBool() && value.GetBool()) reader.refuse("background responses are not kept locally");
    } else if (key == "tools") {
      reader.tools(value);
      out.echo.tools = json_text(value);
      // The size of the re-serialised tools as the client sent them, hosted ones included, not of
      // the translated list.
      out.tools_bytes = out.echo.tools.size();
    } else if (key == "tool_choice") {
      reader.tool_choice(value);
      out.echo.tool_choice = json_text(value);
    } else if (key == "text") {
      reader.text(value);
      out.echo.text = json_text(value);
    } else if (key == "max_output_tokens") {
      // Holds for whole numbers from 0 to 4294967295; other values set no limit in the chat form.
      if (value.IsUint()) out.chat.max_tokens = value.GetUint();
      if (!value.IsNull()) out.echo.max_output_tokens = json_text(value);
    } else if (key == "temperature" || key == "top_p") {
      // A value that is not a number is skipped altogether, so it is neither used nor echoed.
      if (!value.IsNumber()) continue;
      (key == "temperature" ? out.chat.temperature : out.chat.top_p) = static_cast<float>(value.GetDouble());
      (key == "temperature" ? out.echo.temperature : out.echo.top_p) = json_text(value);
    } else if (key == "parallel_tool_calls") {
      if (!value.IsBool()) continue;
      out.chat.extra.push_back(RawMember{"parallel_tool_calls", json_text(value)});
      out.echo.parallel_tool_calls = json_text(value);
    } else if (key == "metadata") {
      if (!value.IsNull()) out.echo.metadata = json_text(value);
    }
  }
  if (!out.chat.tools && out.chat.tool_choice) {
    // Only hosted tools were offered: requiring a call forces one of them.
    const auto* mode = std::get_if<std::string>(&out.chat.tool_choice->value);
    // A null mode means the choice names a particular function. With web_search as the sole tool,
    // "required" refuses the request, while "auto" is simply dropped below, leaving no tool choice
    // without tools.
    if (mode == nullptr || *mode == "required") reader.refuse("tool_choice requires a hosted tool");
    out.chat.tool_choice.reset();
  }
  return out;
}

}  // namespace varnhold::wire
