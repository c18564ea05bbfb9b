#include "wire/model_field.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace varnhold::wire {
namespace {

// The top-level "model" of a JSON document when it is a string, and where its value lies in the text.
struct ModelSpot {
  std::optional<std::string> model;
  std::size_t key_end = 0;    // just after the key "model"
  std::size_t value_end = 0;  // just after its value's closing quote
};

// Finds the ModelSpot of the document `stream` reads; stops there.
class ModelReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ModelReader> {
 public:
  explicit ModelReader(const rapidjson::MemoryStream& stream) : stream_(stream) {}

  ModelSpot found;

  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    model_next_ = depth_ == 1 && std::string_view(str, length) == "model";
    if (model_next_) found.key_end = stream_.Tell();
    return true;
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (model_next_) {
      found.model = std::string(str, length);
      found.value_end = stream_.Tell();
      return false;  // found: nothing more to read
    }
    return true;
  }
  bool Default() {
    model_next_ = false;
    return true;
  }

 private:
  bool open() {
    model_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  const rapidjson::MemoryStream& stream_;
  int depth_ = 0;
  bool model_next_ = false;
};

ModelSpot read_model(std::string_view body) {
  rapidjson::MemoryStream stream(body.data(), body.size());
  ModelReader reader(stream);
  rapidjson::Reader parser;
  parser.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(stream, reader);
  return std::move(reader.found);
}

}  // namespace

std::optional<std::string> model_of(std::string_view body) { return read_model(body).model; }

// The body with its top-level "model" string replaced by `model`, every other byte kept;
// nothing when it has none.
std::optional<std::string> with_model(std::string_view body, std::string_view model) {
  const ModelSpot found = read_model(body);
  if (!found.model) return std::nullopt;
  const std::size_t value_start = body.find('"', found.key_end);
  rapidjson::StringBuffer quoted;
  rapidjson::Writer<rapidjson::StringBuffer> writer(quoted);
  writer.String(model.data(), static_cast<rapidjson::SizeType>(model.size()));
  std::string out(body.substr(0, value_start));
  out.append(quoted.GetString(), quoted.GetSize());
  out.append(body.substr(found.value_end));
  return out;
}

}  // namespace varnhold::wire
