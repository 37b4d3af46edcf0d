#include "core/proxy.h"

// Placeholder until the local proxy lands.

namespace vd {

std::atomic<int> listenPort{0};

Error startProxy() { return errOther("der lokale Proxy ist noch nicht eingebaut"); }

}  // namespace vd
