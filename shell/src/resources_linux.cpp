#include "shell/src/resources_linux.h"

#include <gio/gio.h>

#include <string>

namespace vd::shell {

namespace {

constexpr char kPrefix[] = "/de/orlemar/velquindrasso/";

GBytes* lookup(const std::string& name) {
  return g_resources_lookup_data((kPrefix + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

}  // namespace

GBytes* page_bytes() { return lookup("index.html"); }

GBytes* icon_png(int size) { return lookup("icons/icon-" + std::to_string(size) + ".png"); }

}  // namespace vd::shell
