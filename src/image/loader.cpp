/*
 * Finds the image module on disk and turns it into a running engine. load_engine() walks the paths
 * from candidates() in order, opens the first readable one that loads, looks up its creation
 * function and hands it the settings. A path that cannot be read or loaded gives way to the next;
 * after a module has loaded, a failure ends the search.
 */
#include "image/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace varnhold::image {
namespace {

std::vector<std::string> candidates() {
  std::vector<std::string> paths;
  if (const char* named = std::getenv("VARNHOLD_IMAGE_MODULE"); named != nullptr && *named != '\0')
    paths.emplace_back(named);
  std::error_code ec;
  // The error_code form does not throw when the link cannot be read; this path is then left out.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) paths.push_back((exe.parent_path() / kModuleName).string());
#ifdef VARNHOLD_IMAGE_MODULE_BUILD_PATH
  paths.emplace_back(VARNHOLD_IMAGE_MODULE_BUILD_PATH);
#endif
  paths.push_back(std::string("/usr/lib/varnhold/") + kModuleName);
  return paths;
}

}  // namespace

std::expected<std::unique_ptr<Engine>, std::string> load_engine(const Settings& settings) {
  std::string tried;
  for (const std::string& path : candidates()) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    // Kept loaded for the process's life: the engine's code lives in it.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      // Load failures are joined with "; " so that the final error names each one.
      tried += (tried.empty() ? "" : "; ") + path + ": " + (why ? why : "cannot be loaded");
      continue;
    }
    auto create = reinterpret_cast<CreateEngine>(::dlsym(module, kCreateEngineSymbol));
    if (create == nullptr) return std::unexpected(path + " has no " + kCreateEngineSymbol);
    std::string error;
    Engine* engine = create(&settings, &error);
    if (engine == nullptr) return std::unexpected(error.empty() ? "the image engine did not start" : error);
    return std::unique_ptr<Engine>(engine);
  }
  return std::unexpected(tried.empty() ? std::string(kModuleName) + " not found" : tried);
}

}  // namespace varnhold::image
