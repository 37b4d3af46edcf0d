#include "shell/src/acceleration.h"

#include <algorithm>
#include <cctype>

namespace vd::shell {

namespace {

// Renderer names of rasterisers that run on the CPU.
constexpr const char* kSoftwareRenderers[] = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver",
};

bool is_software_renderer(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kSoftwareRenderers), std::end(kSoftwareRenderers),
                     [&](const char* s) { return name.find(s) != std::string::npos; });
}

}  // namespace

Acceleration choose_acceleration(const DisplayGl& gl) {
  if (!gl.egl) return Acceleration::kOff;
  if (gl.software_device.value_or(false)) return Acceleration::kOff;
  if (gl.renderer)
    return is_software_renderer(*gl.renderer) ? Acceleration::kOff : Acceleration::kDefault;
  // A device that says it is hardware is believed; without its word and
  // without a context there is nothing to composite on.
  return gl.software_device ? Acceleration::kDefault : Acceleration::kOff;
}

}  // namespace vd::shell
