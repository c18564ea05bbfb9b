#pragma once
// One libyaml parser over a text, handing out its events one at a time and its errors as YamlError.
// Owned by the composer (yaml_composer.cpp) for the length of one read.

#include <yaml.h>

#include <expected>
#include <string_view>

#include "config/config_error.hpp"

namespace varnhold::config::yaml {

// One event of the parser, released with it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&raw_); }

  const yaml_event_t& operator*() const { return raw_; }
  const yaml_event_t* operator->() const { return &raw_; }

 private:
  friend class EventReader;
  yaml_event_t raw_{};
};

class EventReader {
 public:
  // `text` must outlive the reader.
  explicit EventReader(std::string_view text);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader();

  // Fills `event` with the next event; after an error, every call returns that error again.
  std::expected<void, YamlError> next(Event& event);

 private:
  YamlError error() const;

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ready_ = false;
};

}  // namespace varnhold::config::yaml
