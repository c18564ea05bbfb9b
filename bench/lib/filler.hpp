#pragma once
// Prose for the micro-benchmarks' request bodies: no classifier keyword, so a search scans all of it.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnhold::bench {

inline constexpr std::string_view kFiller =
    "Alpha beta gamma delta, epsilon zeta eta theta; iota kappa lambda mu nu xi omicron pi rho sigma tau. "
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore. ";

// `bytes` bytes of kFiller, repeated.
inline std::string filler(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += kFiller;
  text.resize(bytes);
  return text;
}

}  // namespace varnhold::bench
