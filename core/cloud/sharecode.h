#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/state/config.h"

namespace vd {

// Share codes "VD1-..." of the configured server.

// The "export" command: sends code, or toast without a server.
void exportCode();
// The "import" command: sends import and, on success, state.
void importCode(const std::string& code);
// The same with the probe of the new server given (tests).
void importCodeWith(const std::string& code,
                    const std::function<Error(const Server&, Clock::duration)>& probe);

// "VD1-" + URL-safe base64 (no padding) of the JSON of host, port, key, pin.
std::string encodeCode(const Server& s);
// A new server record without cloud facts, or the German text for the user.
std::pair<ServerPtr, Error> decodeCode(const std::string& code);

}  // namespace vd
