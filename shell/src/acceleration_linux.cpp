// The display's GL, asked through EGL as the web view will ask it: the
// renderer the display gives is the one the page would be composited with.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <cstring>
#include <functional>

#include "shell/src/acceleration.h"

namespace vd::shell {

namespace {

// Extension lists are names separated by spaces, so a plain strstr would also match a name that is
// the start of a longer one. A hit counts only when the list start or a space comes before it, and
// a space or the end comes after it. Searching "EGL_X" in "EGL_X_more EGL_X" skips the first hit
// because '_' follows it and takes the second because '\0' follows. A null list, from a query that
// failed, means no extension.
bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  // Stepping n past each rejected hit keeps the search moving forward.
  for (const char* p = list; (p = std::strstr(p, name)); p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// A connection of its own to the display GDK uses, so that ending the EGL
// display afterwards cannot take one from GDK or the web view.
struct NativeDisplay {
  // The EGL platform that handle belongs to; 0 while no connection is open.
  EGLenum platform = 0;
  void* handle = nullptr;
  // Set only together with handle; probe_display_gl calls it only after checking that handle is
  // not null.
  std::function<void()> close;
};

// Opens a second connection by the name GDK reports, for whichever of X11 or Wayland the display
// uses. Another backend, a null display or a failed connect leaves handle null.
NativeDisplay open_native(GdkDisplay* display) {
  NativeDisplay n;
  if (!display) return n;
  const char* name = gdk_display_get_name(display);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    if (Display* x = XOpenDisplay(name)) {
      n = {EGL_PLATFORM_X11_KHR, x, [x] { XCloseDisplay(x); }};
    }
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    if (wl_display* w = wl_display_connect(name)) {
      n = {EGL_PLATFORM_WAYLAND_KHR, w, [w] { wl_display_disconnect(w); }};
    }
  }
#endif
  return n;
}

// The client extension EGL_EXT_device_query finds the EGL device behind the display, and that
// device's own extension list tells whether it is a CPU device. nullopt means no answer, which
// choose_acceleration treats differently from false.
std::optional<bool> device_is_software(EGLDisplay egl) {
  // EGL_NO_DISPLAY asks for the client extensions, not those of a display.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_device_query")) return std::nullopt;
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLAttrib device = 0;
  if (!query_display || !query_device || !query_display(egl, EGL_DEVICE_EXT, &device) || !device) {
    return std::nullopt;
  }
  const char* exts = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (!exts) return std::nullopt;
  return has_extension(exts, "EGL_MESA_device_software");
}

// GL_RENDERER can be read only with a current context, so a GLES2 context is made current on an
// offscreen 1×1 pbuffer. Any step that fails gives nullopt.
std::optional<std::string> renderer_of(EGLDisplay egl) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config;
  EGLint count = 0;
  if (!eglChooseConfig(egl, config_attrs, &config, 1, &count) || count < 1) return std::nullopt;
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attrs);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(egl, config, surface_attrs);
  std::optional<std::string> renderer;
  if (surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context)) {
    if (auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = s;
    // Unbinds before destroying, so nothing stays current on this thread.
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
  // The context is destroyed even when no surface could be made.
  eglDestroyContext(egl, context);
  return renderer;
}

}  // namespace

DisplayGl probe_display_gl() {
  DisplayGl gl;
  NativeDisplay native = open_native(gdk_display_get_default());
  // Without a connection of its own there is nothing to ask; egl stays false, which gives kOff.
  if (!native.handle) return gl;
  // Looked up at run time; when it is missing the display counts as having no EGL.
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay egl = get_platform_display
                       ? get_platform_display(native.platform, native.handle, nullptr)
                       : EGL_NO_DISPLAY;
  if (egl != EGL_NO_DISPLAY && eglInitialize(egl, nullptr, nullptr)) {
    gl.egl = true;
    gl.software_device = device_is_software(egl);
    // The device's word settles a software one; otherwise the renderer's name
    // does, which costs a context (a few milliseconds on a GPU).
    if (!gl.software_device.value_or(false)) gl.renderer = renderer_of(egl);
    eglTerminate(egl);
  }
  // Frees EGL's per-thread state on this thread before the connection goes.
  eglReleaseThread();
  // The native connection closes last, after EGL has stopped using it.
  native.close();
  return gl;
}

}  // namespace vd::shell
