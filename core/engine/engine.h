#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/time.h"
#include "core/state/config.h"

namespace vd::mux {
class Session;
}

namespace vd {

// The tunnel manager: keeps one tunnel per usable link to the configured
// server while the feature is on.

// The manager's task; runs until quitCh is raised.
void linkManager();
// Drops the multiplexer session and every link runner.
void resetSession();
// The session while at least one tunnel is live, else null.
std::shared_ptr<mux::Session> liveSession();
// A one-off TLS connection and hello to a server that need not be stored.
Error probeServer(const Server& s, Clock::duration timeout);
// Decodes a server key: 64 hexadecimal digits to 32 bytes.
std::pair<Bytes, Error> serverKey(const std::string& text);

// The stats loop: one stats event a second; runs until quitCh is raised.
void statsLoop();

// Routing of one proxied connection to "host:port": direct, over one link, or
// as a stream of the live session.
std::pair<ConnPtr, Error> route(const Context::Ptr& ctx, const std::string& target);

}  // namespace vd
