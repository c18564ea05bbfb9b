#pragma once
// Looking values up in a RapidJSON document read from a client or a server, where any key may
// be missing or of another type than expected. Include from implementation files only.

#include <rapidjson/document.h>

#include <string_view>

namespace varnhold::wire::detail {

// The text of a string value; empty for any other value.
inline std::string_view string_of(const rapidjson::Value& value) {
  return value.IsString() ? std::string_view(value.GetString(), value.GetStringLength()) : std::string_view();
}

// The member `name` of an object; null when missing or when `object` is no object.
inline const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// The text of the string member `name`; empty when missing or not a string.
inline std::string_view string_member(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = member(object, name);
  return value ? string_of(*value) : std::string_view();
}

}  // namespace varnhold::wire::detail
