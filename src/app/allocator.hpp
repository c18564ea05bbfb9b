// Which memory allocator serves this process: the service links mimalloc in place of glibc's
// malloc (fewer instructions per allocation, no bin consolidation on the request path); sanitizer
// builds keep the sanitizer's own.
#pragma once

#include <string>

namespace varnhold::app {

// "mimalloc 2.0.9" when malloc's memory comes from mimalloc's heap, "glibc malloc" otherwise.
std::string allocator_name();

}  // namespace varnhold::app
