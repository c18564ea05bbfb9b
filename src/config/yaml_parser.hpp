#pragma once
// One libfyaml parser over a private copy of a text, its diagnostics captured instead of printed.
// Owned by one reading function for the length of one read; used only by the YAML code of this folder.

#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"

struct fy_diag;
struct fy_parser;

namespace varnhold::config::yaml {

class ParserSession {
 public:
  ParserSession() = default;
  ParserSession(const ParserSession&) = delete;
  ParserSession& operator=(const ParserSession&) = delete;
  ~ParserSession();

  // Sets the parser up over a copy of `text` (documents read later never point into `text`).
  std::optional<YamlError> open(std::string_view text);

  // Null until open() succeeded.
  fy_parser* parser() const { return parser_; }

  // The first error the library reported so far, else the first line it wrote, else nothing.
  std::optional<YamlError> error() const;

 private:
  std::string captured_;  // what the library wrote while this session lasts
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

}  // namespace varnhold::config::yaml
