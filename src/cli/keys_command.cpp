// `varnhold keys add|list|revoke`: the access keys' file (see auth/keys_cli.hpp).

#include <chrono>
#include <iostream>

#include "auth/keys_cli.hpp"

namespace varnhold::cli {

int run_keys_command(int argc, char** argv) {
  return auth::run_keys(argc, argv, std::cout, std::cerr, std::chrono::system_clock::now());
}

}  // namespace varnhold::cli
