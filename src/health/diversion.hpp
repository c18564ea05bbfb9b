#pragma once
// Why a request the classifier sent local went remote. Pure.

#include <array>
#include <string_view>

namespace varnhold::health {

enum class Diversion { Down, Busy, Failed };
inline constexpr std::array<Diversion, 3> kDiversions = {Diversion::Down, Diversion::Busy, Diversion::Failed};

// "down", "busy", "failed".
constexpr std::string_view diversion_name(Diversion reason) {
  switch (reason) {
    case Diversion::Down:
      return "down";
    case Diversion::Busy:
      return "busy";
    case Diversion::Failed:
      break;
  }
  return "failed";
}

}  // namespace varnhold::health
