#pragma once

#include <string>

#include "core/base/error.h"

namespace vd {

// The switch of the desktop's proxy setting to the local PAC file and back.
// proxy-saved.json in the data directory marks the setting as switched.
Error enableSystemProxy(int port);
void disableSystemProxy();
bool hasSavedProxy();
// The current auto-config address; empty when none; "err" when the setting
// cannot be read.
std::string proxyCheck();

}  // namespace vd
