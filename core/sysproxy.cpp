#include "core/sysproxy.h"

#include "core/base/files.h"
#include "core/process.h"

// Placeholder until the system proxy switch lands.

namespace vd {

Error enableSystemProxy(int port) {
  if (port == 0) return errOther("kein lokaler Dienst");
  return errOther("die Proxy-Einstellung wird noch nicht unterstützt");
}

void disableSystemProxy() {}

bool hasSavedProxy() { return pathExists(dataFile("proxy-saved.json")); }

std::string proxyCheck() { return "err"; }

}  // namespace vd
