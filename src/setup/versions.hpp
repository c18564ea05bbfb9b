#pragma once
// The versions of the libraries this build runs with, for `varnhold --version`.

#include <string>

namespace varnhold::setup {

// One "name version" line each (libcurl, OpenSSL, SQLite, nghttp2, libyaml), as loaded at run time.
std::string library_versions();

}  // namespace varnhold::setup
