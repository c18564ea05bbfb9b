// The text and JSON forms of doctor's verdicts.

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "setup/doctor.hpp"

namespace varnhold::setup {

// A first pass finds the longest name so that the messages line up: with names of 3 and 8 bytes,
// both are padded to 8.
std::string format_text(std::span<const Check> checks) {
  std::size_t width = 0;
  for (const Check& check : checks) width = std::max(width, check.name.size());
  std::string out;
  for (const Check& check : checks) {
    out += fmt::format("{:<4}  {:<{}}  {}\n", status_name(check.status), check.name, width, check.message);
    // Empty strings fill the status and name columns, which puts the fix directly under its
    // message.
    if (!check.fix.empty()) out += fmt::format("{:<4}  {:<{}}  fix: {}\n", "", "", width, check.fix);
  }
  return out;
}

std::string format_json(std::span<const Check> checks) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  // Derived from exit_status, so the JSON and the process's exit code cannot disagree.
  writer.Bool(exit_status(checks) == 0);
  writer.Key("checks");
  writer.StartArray();
  for (const Check& check : checks) {
    writer.StartObject();
    writer.Key("name");
    writer.String(check.name);
    writer.Key("status");
    writer.String(std::string(status_name(check.status)));
    writer.Key("message");
    writer.String(check.message);
    // Written even when empty, so each entry has the same four keys.
    writer.Key("fix");
    writer.String(check.fix);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Only Fail counts; any other status, or an empty list, gives 0.
int exit_status(std::span<const Check> checks) {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.status == Status::Fail; }) ? 1 : 0;
}

}  // namespace varnhold::setup
