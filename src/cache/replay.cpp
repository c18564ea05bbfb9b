/*
 * Turns a chat completion into the events of a stream and back. One way, whole_to_chat_stream()
 * parses the completion and has ChunkWriter emit one `data:` event per piece. The other way,
 * each_event_data() cuts the stream into events, Whole::add() merges each parsed chunk into
 * per-choice state, and Whole::write() prints the sum. chat_entry_as() picks the direction by
 * comparing the stored kind with the wanted one. Values that need no merging travel as JSON text,
 * so their type survives.
 */
#include "cache/replay.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <map>
#include <vector>

namespace varnhold::cache {
namespace {

using rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Full precision makes the parser round decimals correctly, so a fraction written out again still
// names the same double.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// Text fields of an assistant message that stream as deltas of the same name, in the order
// a stream sends them.
constexpr std::array<std::string_view, 4> kTextFields = {"reasoning_content", "reasoning", "content", "refusal"};
// Fields of the completion repeated on every chunk.
constexpr std::array<std::string_view, 5> kHeaderFields = {"id", "created", "model", "system_fingerprint",
                                                           "service_tier"};

rapidjson::SizeType size_of(std::string_view text) {
  return static_cast<rapidjson::SizeType>(text.size());
}

// Null for a missing member and also for a value that is no object, where FindMember would assert;
// callers can therefore pass array elements unchecked. The result points into the document and
// lives no longer than it.
const Value* member(const Value& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const auto found = object.FindMember(Value(rapidjson::StringRef(name.data(), size_of(name))));
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// The value must be a string. The explicit length keeps text after an embedded NUL character, and
// the view lasts as long as the document.
std::string_view text_of(const Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

// The JSON text of a value.
std::string json_of(const Value& value) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  value.Accept(w);
  return {buffer.GetString(), buffer.GetSize()};
}

void key(Writer& w, std::string_view name) {
  w.Key(name.data(), size_of(name));
}
void string(Writer& w, std::string_view text) {
  w.String(text.data(), size_of(text));
}
// The writer copies the text unchecked, so it must be one complete JSON value. The type argument
// only serves the writer's own bookkeeping of keys and values; numbers, strings and null go
// through here as well.
void raw(Writer& w, std::string_view json) {
  w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

// --- whole to stream ---

class ChunkWriter {
 public:
  // Keeps a reference, so the completion must outlive the writer.
  explicit ChunkWriter(const Value& completion) : completion_(completion) {}

  // One chunk event for choice `index`; `delta(w)` writes the members of the delta object.
  template <class F>
  void choice_chunk(const Value& index, F&& delta, const Value* finish_reason = nullptr) {
    // The buffer is reused from event to event, but each gets a new Writer, because a Writer
    // stands for one root value.
    buffer_.Clear();
    Writer w(buffer_);
    begin(w);
    key(w, "choices");
    w.StartArray();
    w.StartObject();
    key(w, "index");
    index.Accept(w);
    key(w, "delta");
    w.StartObject();
    delta(w);
    w.EndObject();
    key(w, "finish_reason");
    if (finish_reason != nullptr)
      finish_reason->Accept(w);
    else
      w.Null();
    w.EndObject();
    w.EndArray();
    end(w);
  }

  void usage_chunk(const Value& usage) {
    buffer_.Clear();
    Writer w(buffer_);
    begin(w);
    // The empty array has to be there: Whole::add() refuses a chunk without `choices`, and readers
    // of the stream expect it beside the usage.
    key(w, "choices");
    w.StartArray();
    w.EndArray();
    key(w, "usage");
    usage.Accept(w);
    end(w);
  }

  // Moves the text out, so it has to be the last call.
  std::string finish() {
    out_ += "data: [DONE]\n\n";
    return std::move(out_);
  }

 private:
  void begin(Writer& w) {
    w.StartObject();
    for (const std::string_view name : kHeaderFields) {
      // "object" takes its place just before "created", whether or not the completion has that
      // field: with only an id and a model the order is id, object, model.
      if (name == "created") {
        key(w, "object");
        string(w, "chat.completion.chunk");
      }
      if (const Value* v = member(completion_, name)) {
        key(w, name);
        v->Accept(w);
      }
    }
  }
  void end(Writer& w) {
    w.EndObject();
    out_ += "data: ";
    out_.append(buffer_.GetString(), buffer_.GetSize());
    out_ += "\n\n";
  }

  const Value& completion_;
  rapidjson::StringBuffer buffer_;
  std::string out_;
};

// --- stream to whole ---

struct ToolCall {
  // Tells a real call from a gap. If index 2 arrives first, the vector grows to three and slots 0
  // and 1 stay unseen, so write() skips them.
  bool seen = false;
  std::string id, type, name, arguments;
  std::string id_json;  // a non-string id, kept as written
};

struct Choice {
  std::string role = "assistant";
  // Unset means the field never came, empty means it came without text; for "content" write()
  // prints null in the first case and "" in the second.
  std::array<std::optional<std::string>, kTextFields.size()> texts;
  std::vector<ToolCall> tools;  // by index
  // JSON text, not a bare word: a reason given as a string keeps its quotes here and is written
  // raw.
  std::string finish_reason = "null";
  std::string logprobs = "null";
};

struct Whole {
  std::array<std::optional<std::string>, kHeaderFields.size()> header;  // JSON texts
  // Ordered by index, so choices whose chunks arrive interleaved are still written in ascending
  // order.
  std::map<std::int64_t, Choice> choices;
  std::optional<std::string> usage;
  bool any_chunk = false;

  // Merges one chunk. False, for an error or a chunk without a `choices` array, makes
  // each_event_data() stop and the whole conversion fail.
  bool add(const Value& chunk) {
    if (!chunk.IsObject() || member(chunk, "error") != nullptr) return false;
    // The first chunk that has a field decides it; later values are ignored.
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i)
      if (const Value* v = member(chunk, kHeaderFields[i]); v != nullptr && !header[i]) header[i] = json_of(*v);
    // The latest usage object wins. A `"usage": null`, as ordinary chunks may carry, does not
    // overwrite it.
    if (const Value* u = member(chunk, "usage"); u != nullptr && u->IsObject()) usage = json_of(*u);
    const Value* list = member(chunk, "choices");
    if (list == nullptr || !list->IsArray()) return false;
    // A chunk with an empty `choices` array, such as the usage chunk, counts too.
    any_chunk = true;
    for (rapidjson::SizeType n = 0; n < list->Size(); ++n) {
      const Value& c = (*list)[n];
      const Value* index = member(c, "index");
      // Without an integer index the position in the list stands in for it. The map creates the
      // choice when it is first mentioned.
      Choice& choice = choices[index != nullptr && index->IsInt64() ? index->GetInt64() : n];
      if (const Value* f = member(c, "finish_reason"); f != nullptr && !f->IsNull()) choice.finish_reason = json_of(*f);
      if (const Value* delta = member(c, "delta"); delta != nullptr && delta->IsObject()) add_delta(choice, *delta);
    }
    return true;
  }

  static void add_delta(Choice& choice, const Value& delta) {
    if (const Value* r = member(delta, "role"); r != nullptr && r->IsString()) choice.role = text_of(*r);
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
      const Value* t = member(delta, kTextFields[i]);
      if (t == nullptr || !t->IsString()) continue;
      // An empty string sets the field as well, which keeps it apart from one that was not sent.
      if (!choice.texts[i]) choice.texts[i].emplace();
      choice.texts[i]->append(text_of(*t));
    }
    const Value* calls = member(delta, "tool_calls");
    if (calls == nullptr || !calls->IsArray()) return;
    for (rapidjson::SizeType n = 0; n < calls->Size(); ++n) {
      const Value& call = (*calls)[n];
      const Value* index = member(call, "index");
      // The bound keeps a huge index from forcing a huge resize. An index of 4096 or more, or one
      // that is no unsigned number, gives way to the call's position in this list.
      const std::size_t at = index != nullptr && index->IsUint() && index->GetUint() < 4096 ? index->GetUint() : n;
      if (choice.tools.size() <= at) choice.tools.resize(at + 1);
      ToolCall& tool = choice.tools[at];
      tool.seen = true;
      if (const Value* id = member(call, "id"); id != nullptr && !id->IsNull()) {
        if (id->IsString())
          tool.id += text_of(*id);
        else
          tool.id_json = json_of(*id);
      }
      if (const Value* type = member(call, "type"); type != nullptr && type->IsString()) tool.type = text_of(*type);
      const Value* fn = member(call, "function");
      if (fn == nullptr) continue;
      if (const Value* name = member(*fn, "name"); name != nullptr && name->IsString()) tool.name += text_of(*name);
      // Arguments come in fragments that are JSON only once joined: `{"a"` and then `:1}` give
      // `{"a":1}`. They stay a string and are not parsed here.
      if (const Value* a = member(*fn, "arguments"); a != nullptr && a->IsString()) tool.arguments += text_of(*a);
    }
  }

  std::string write() const {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) {
      if (kHeaderFields[i] == "created") {
        key(w, "object");
        string(w, "chat.completion");
      }
      if (header[i]) {
        key(w, kHeaderFields[i]);
        raw(w, *header[i]);
      }
    }
    key(w, "choices");
    w.StartArray();
    for (const auto& [index, choice] : choices) {
      w.StartObject();
      key(w, "index");
      w.Int64(index);
      key(w, "message");
      w.StartObject();
      key(w, "role");
      string(w, choice.role);
      for (std::size_t i = 0; i < kTextFields.size(); ++i) {
        const bool content = kTextFields[i] == "content";
        // "content" is written even when nothing was streamed, as null, which is the usual form of
        // a message that only calls tools. The other text fields are left out.
        if (!choice.texts[i] && !content) continue;
        key(w, kTextFields[i]);
        if (choice.texts[i])
          string(w, *choice.texts[i]);
        else
          w.Null();
      }
      bool any_tool = false;
      for (const ToolCall& tool : choice.tools) any_tool = any_tool || tool.seen;
      if (any_tool) {
        key(w, "tool_calls");
        w.StartArray();
        for (const ToolCall& tool : choice.tools) {
          if (!tool.seen) continue;
          w.StartObject();
          key(w, "id");
          // An id that was not a string goes back as it was written and takes precedence over the
          // joined string id.
          if (!tool.id_json.empty())
            raw(w, tool.id_json);
          else
            string(w, tool.id);
          key(w, "type");
          string(w, tool.type.empty() ? "function" : tool.type);
          key(w, "function");
          w.StartObject();
          key(w, "name");
          string(w, tool.name);
          key(w, "arguments");
          string(w, tool.arguments);
          w.EndObject();
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
      key(w, "logprobs");
      raw(w, choice.logprobs);
      key(w, "finish_reason");
      raw(w, choice.finish_reason);
      w.EndObject();
    }
    w.EndArray();
    if (usage) {
      key(w, "usage");
      raw(w, *usage);
    }
    w.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
  }
};

// Calls f(data) for each event's data (its `data:` lines joined by line feeds).
template <class F>
bool each_event_data(std::string_view sse, F&& f) {
  std::string data;
  bool has_data = false;
  auto dispatch = [&] {
    // An event without data lines counts as fine and does not reach f, so blank lines in a row or
    // an event with just a name do nothing.
    const bool ok = !has_data || f(std::string_view(data));
    data.clear();
    has_data = false;
    return ok;
  };
  while (!sse.empty()) {
    const auto lf = sse.find('\n');
    // When no line feed is left, the length is npos and the line is all the remaining text.
    std::string_view line = sse.substr(0, lf);
    sse = lf == std::string_view::npos ? std::string_view() : sse.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!dispatch()) return false;
      continue;
    }
    if (!line.starts_with("data:")) continue;  // event names, ids, comments
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (has_data) data.push_back('\n');
    data.append(line);
    has_data = true;
  }
  // Delivers a last event that no blank line closes, so a stream missing its final line feed loses
  // nothing.
  return dispatch();
}

}  // namespace

std::optional<std::string> whole_to_chat_stream(std::string_view completion_json, bool include_usage) {
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(completion_json.data(), completion_json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  const Value* choices = member(doc, "choices");
  if (choices == nullptr || !choices->IsArray()) return std::nullopt;

  // `doc` is declared first and so outlives the writer, which refers to it.
  ChunkWriter out(doc);
  for (rapidjson::SizeType n = 0; n < choices->Size(); ++n) {
    const Value& choice = (*choices)[n];
    const Value position(n);
    const Value* index = member(choice, "index");
    // A choice without an index is numbered by its place in the array.
    if (index == nullptr) index = &position;
    static const Value kEmpty(rapidjson::kObjectType);
    const Value* message = member(choice, "message");
    // With an empty object in place of a missing message, the lookups below find nothing, and the
    // choice still gets its role and finish chunks.
    if (message == nullptr || !message->IsObject()) message = &kEmpty;

    const Value* role = member(*message, "role");
    out.choice_chunk(*index, [&](Writer& w) {
      key(w, "role");
      string(w, role != nullptr && role->IsString() ? text_of(*role) : "assistant");
    });
    for (const std::string_view field : kTextFields) {
      const Value* text = member(*message, field);
      // Null and empty texts get no chunk.
      if (text == nullptr || !text->IsString() || text->GetStringLength() == 0) continue;
      out.choice_chunk(*index, [&](Writer& w) {
        key(w, field);
        text->Accept(w);
      });
    }
    if (const Value* calls = member(*message, "tool_calls"); calls != nullptr && calls->IsArray()) {
      for (rapidjson::SizeType k = 0; k < calls->Size(); ++k) {
        const Value& call = (*calls)[k];
        out.choice_chunk(*index, [&](Writer& w) {
          key(w, "tool_calls");
          w.StartArray();
          w.StartObject();
          key(w, "index");
          // The index is the call's position; just the three fields below are copied, so an index
          // inside the call cannot clash with it.
          w.Uint(k);
          for (const std::string_view field : {"id", "type", "function"}) {
            if (const Value* v = member(call, field)) {
              key(w, field);
              v->Accept(w);
            }
          }
          w.EndObject();
          w.EndArray();
        });
      }
    }
    static const Value kStop("stop");
    const Value* finish = member(choice, "finish_reason");
    // The closing chunk has an empty delta. A missing or null reason becomes "stop", because a
    // null one would tell the client that the choice is still going on.
    out.choice_chunk(*index, [](Writer&) {}, finish != nullptr && !finish->IsNull() ? finish : &kStop);
  }
  if (const Value* usage = member(doc, "usage"); include_usage && usage != nullptr && usage->IsObject())
    out.usage_chunk(*usage);
  return out.finish();
}

std::optional<std::string> chat_stream_to_whole(std::string_view sse_bytes) {
  Whole whole;
  const bool ok = each_event_data(sse_bytes, [&](std::string_view data) {
    // The end mark is not JSON and must be passed over before the parser sees it.
    if (data == "[DONE]") return true;
    rapidjson::Document doc;
    doc.Parse<kParseFlags>(data.data(), data.size());
    return !doc.HasParseError() && whole.add(doc);
  });
  // A stream holding nothing but `[DONE]` parses without error but has no chunk, hence the second
  // test.
  if (!ok || !whole.any_chunk) return std::nullopt;
  return whole.write();
}

std::optional<Entry> chat_entry_as(const Entry& stored, bool stream, bool include_usage) {
  // An entry already of the wanted kind goes back unchanged; `include_usage` matters only when a
  // stream is made from a whole answer.
  if (stored.stream == stream) return stored;
  auto body = stream ? whole_to_chat_stream(stored.body, include_usage) : chat_stream_to_whole(stored.body);
  if (!body) return std::nullopt;
  Entry out = stored;
  out.body = std::move(*body);
  out.stream = stream;
  out.content_type = stream ? "text/event-stream" : "application/json";
  return out;
}

}  // namespace varnhold::cache
