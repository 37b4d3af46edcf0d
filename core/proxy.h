#pragma once

#include <atomic>

#include "core/base/error.h"

namespace vd {

// The port of the local proxy on 127.0.0.1: 0 until it listens, then fixed.
extern std::atomic<int> listenPort;

// Listens (the configured port, else any free one), stores the port and
// starts the accept loop.
Error startProxy();

}  // namespace vd
