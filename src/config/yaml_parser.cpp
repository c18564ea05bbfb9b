#include "config/yaml_parser.hpp"

#include <libfyaml.h>

#include <cstdlib>
#include <cstring>

namespace varnhold::config::yaml {

namespace {

// libfyaml hands its diagnostic text to these instead of writing to stderr.
void capture_output(fy_diag*, void* user, const char* buf, size_t len) {
  if (user != nullptr) static_cast<std::string*>(user)->append(buf, len);
}
void discard_output(fy_diag*, void*, const char*, size_t) {}

fy_diag_cfg diag_config(std::string* captured) {
  fy_diag_cfg cfg;
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.output_fn = captured != nullptr ? capture_output : discard_output;
  cfg.user = captured;
  cfg.colorize = false;
  return cfg;
}

}  // namespace

ParserSession::~ParserSession() {
  if (parser_ != nullptr) fy_parser_destroy(parser_);
  if (diag_ != nullptr) {
    // A document read through this session may keep the diagnostics alive: stop writing into
    // `captured_`, which goes away with the session.
    fy_diag_cfg cfg = diag_config(nullptr);
    fy_diag_set_cfg(diag_, &cfg);
    fy_diag_destroy(diag_);
  }
}

std::optional<YamlError> ParserSession::open(std::string_view text) {
  const YamlError setup_failed{.message = "cannot set up the YAML reader"};
  fy_diag_cfg cfg = diag_config(&captured_);
  diag_ = fy_diag_create(&cfg);
  if (diag_ == nullptr) return setup_failed;
  fy_diag_set_collect_errors(diag_, true);

  fy_parse_cfg parse_cfg{};
  parse_cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_RESOLVE_DOCUMENT);
  parse_cfg.diag = diag_;
  parser_ = fy_parser_create(&parse_cfg);
  if (parser_ == nullptr) return setup_failed;

  // The parser takes ownership of a malloc'd copy.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return YamlError{.message = "out of memory"};
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  if (fy_parser_set_malloc_string(parser_, copy, text.size()) != 0) {
    std::free(copy);
    return setup_failed;
  }
  return std::nullopt;
}

std::optional<YamlError> ParserSession::error() const {
  if (diag_ == nullptr) return std::nullopt;
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
    YamlError out{.message = e->msg != nullptr ? e->msg : "invalid YAML"};
    if (e->line > 0 && e->column > 0) {
      out.line = static_cast<std::size_t>(e->line);
      out.column = static_cast<std::size_t>(e->column);
    }
    return out;
  }
  if (!captured_.empty()) {
    std::string first = captured_.substr(0, captured_.find('\n'));
    return YamlError{.message = first.empty() ? "invalid YAML" : first};
  }
  return std::nullopt;
}

}  // namespace varnhold::config::yaml
