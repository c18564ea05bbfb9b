// Loads the image module (libvarnhold_image.so) and makes its engine. Looked for, in this order:
// the file VARNHOLD_IMAGE_MODULE names, beside the running executable, where the build put it,
// and the package's library folder.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "image/engine.hpp"

namespace varnhold::image {

std::expected<std::unique_ptr<Engine>, std::string> load_engine(const Settings& settings);

}  // namespace varnhold::image
