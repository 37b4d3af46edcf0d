// vd-display-gl: what the shell's acceleration probe finds on the display it
// runs on, as one JSON line, for the window tests of each kind of display.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/src/acceleration.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vd-display-gl: no display\n");
    return 1;
  }
  GdkDisplay* display = gdk_display_get_default();
  const char* kind = "x11";
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) kind = "wayland";
#endif
  const vd::shell::DisplayGl gl = vd::shell::probe_display_gl();
  nlohmann::json out = {
      {"display", kind},
      {"egl", gl.egl},
      {"software_device", gl.software_device ? nlohmann::json(*gl.software_device) : nullptr},
      {"renderer", gl.renderer ? nlohmann::json(*gl.renderer) : nullptr},
      {"accelerated", vd::shell::choose_acceleration(gl) == vd::shell::Acceleration::kDefault},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
