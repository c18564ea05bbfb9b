#include "app/allocator.hpp"

#include <fmt/format.h>

#include <cstdlib>

#ifdef VARNHOLD_MIMALLOC
#include <mimalloc.h>
#endif

namespace varnhold::app {

std::string allocator_name() {
#ifdef VARNHOLD_MIMALLOC
  // Linking is not proof enough: the override only holds when mimalloc comes before the C
  // library in the symbol lookup order, so ask where a block from calloc() lives.
  void* block = std::calloc(1, 64);
  const bool ours = mi_is_in_heap_region(block);
  std::free(block);
  if (ours) {
    const int v = mi_version();
    return fmt::format("mimalloc {}.{}.{}", v / 100, v / 10 % 10, v % 10);
  }
#endif
  return "glibc malloc";
}

}  // namespace varnhold::app
