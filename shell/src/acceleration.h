#pragma once

#include <optional>
#include <string>

namespace vd::shell {

// What the display's GL gives, as far as the shell could find out.
struct DisplayGl {
  bool egl = false;                     // the display has an EGL that initialises
  std::optional<bool> software_device;  // the EGL device's own word, when it has one
  std::optional<std::string> renderer;  // GL_RENDERER, when a context could be made
};

enum class Acceleration {
  kDefault,  // the web view's own choice: composited on the GPU
  kOff,      // no accelerated compositing: the page is drawn on the CPU
};

// A display without GL, or whose GL is a software rasteriser, would make the
// web view emulate a GPU on every core; anything else may be a GPU and keeps
// the web view's default.
[[nodiscard]] Acceleration choose_acceleration(const DisplayGl& gl);

// Asks the display the program runs on. Call on the event-loop thread after
// the toolkit is up, before the web view is made.
[[nodiscard]] DisplayGl probe_display_gl();

}  // namespace vd::shell
