#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/state/config.h"

namespace vd {

// Share codes "VD1-..." of the configured server.

class Engine;
class State;

// The "export" command: sends code, or toast without a server.
void exportCode(State& st);
// The "import" command: sends import and, on success, state. The probe of
// the new server is probeServer unless a test gives its own.
using ServerProbe = std::function<Error(const Server&, Clock::duration)>;
void importCode(Engine& engine, const std::string& code, const ServerProbe& probe = nullptr);

// "VD1-" + URL-safe base64 (no padding) of the JSON of host, port, key, pin.
std::string encodeCode(const Server& s);
// A new server record without cloud facts, or the German text for the user.
Result<ServerPtr> decodeCode(const std::string& code);

}  // namespace vd
