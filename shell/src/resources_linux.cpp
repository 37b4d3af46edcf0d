/*
 * Looks up files built into the program under one resource prefix, and decodes icon PNGs into
 * pixbufs.
 */
#include "shell/src/resources_linux.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <string>

namespace vd::shell {

namespace {

constexpr char kPrefix[] = "/de/orlemar/velquindrasso/";

GBytes* lookup(const std::string& name) {
  // No error is asked for, so a missing name just gives null.
  return g_resources_lookup_data((kPrefix + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

}  // namespace

GBytes* page_bytes() { return lookup("index.html"); }

GBytes* icon_png(int size) { return lookup("icons/icon-" + std::to_string(size) + ".png"); }

GdkPixbuf* icon_pixbuf(int size) {
  GBytes* png = icon_png(size);
  if (!png) return nullptr;
  GInputStream* in = g_memory_input_stream_new_from_bytes(png);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  // Once the pixbuf is made it needs neither the stream nor the bytes; a failed decode still frees
  // both and gives null.
  g_object_unref(in);
  g_bytes_unref(png);
  return pix;
}

}  // namespace vd::shell
