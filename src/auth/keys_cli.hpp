#pragma once
// `varnhold keys add|list|revoke`: the access keys' file from the command line. Exit status
// 0 on success, 1 when the file or the configuration fails, 2 for a wrong command line.

#include <chrono>
#include <ostream>

namespace varnhold::auth {

// `argv[0]` is the command's name ("keys"). The key `add` makes goes to `out`, alone on its
// line; everything meant for a person goes to `err`, except `list`'s table.
int run_keys(int argc, char** argv, std::ostream& out, std::ostream& err, std::chrono::system_clock::time_point now);

}  // namespace varnhold::auth
