/*
 * Checks choose_acceleration against a table of DisplayGl values, each case carrying its name so a
 * failure says which one broke. The cases fix the order of the rules: no EGL beats any renderer
 * name, a device that reports software beats a hardware-looking name, and a software renderer name
 * beats a device that claims hardware. With EGL but neither a device word nor a renderer, the
 * result is still off. Only a renderer name outside the software list, or a hardware device with
 * no name read, keeps the default.
 */
#include "shell/src/acceleration.h"

#include <gtest/gtest.h>

#include <vector>

namespace vd::shell {
namespace {

TEST(AccelerationTest, OffOnlyWithoutAGpu) {
  struct Case {
    const char* what;
    DisplayGl gl;
    Acceleration want;
  };
  const std::vector<Case> cases = {
      {"no EGL at all", {false, {}, {}}, Acceleration::kOff},
      {"no EGL, a renderer name left over",
       {false, {}, "Mesa Intel(R) UHD Graphics 620"},
       Acceleration::kOff},
      {"software device under a hardware renderer's name",
       {true, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
       Acceleration::kOff},
      {"software device, renderer not read", {true, true, std::nullopt}, Acceleration::kOff},
      {"llvmpipe without a device word",
       {true, {}, "llvmpipe (LLVM 15.0.6, 256 bits)"},
       Acceleration::kOff},
      {"hardware device that renders with llvmpipe",
       {true, false, "llvmpipe (LLVM 15.0.6, 256 bits)"},
       Acceleration::kOff},
      {"softpipe", {true, {}, "softpipe"}, Acceleration::kOff},
      {"classic swrast", {true, {}, "Software Rasterizer"}, Acceleration::kOff},
      {"SwiftShader", {true, {}, "Google SwiftShader"}, Acceleration::kOff},
      {"WARP", {true, {}, "D3D12 (Microsoft Basic Render Driver)"}, Acceleration::kOff},
      {"EGL but no context and no device word", {true, {}, std::nullopt}, Acceleration::kOff},
      {"Intel", {true, false, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, Acceleration::kDefault},
      {"AMD",
       {true, {}, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)"},
       Acceleration::kDefault},
      {"NVIDIA without a device word",
       {true, {}, "NVIDIA GeForce RTX 3060/PCIe/SSE2"},
       Acceleration::kDefault},
      {"hardware device, renderer not read", {true, false, std::nullopt}, Acceleration::kDefault},
      {"a virtual GPU of the host",
       {true, false, "virgl (Intel(R) Iris(R) Xe Graphics)"},
       Acceleration::kDefault},
  };
  // EXPECT rather than ASSERT, so every case runs and reports even after one fails.
  for (const auto& c : cases) EXPECT_EQ(choose_acceleration(c.gl), c.want) << c.what;
}

}  // namespace
}  // namespace vd::shell
