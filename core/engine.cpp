/*
 * Gives the engine's entry points fixed behaviour: no session ever exists, probing and key parsing
 * always return an error, routing dials the target directly over TCP, and both loops only block
 * until quitCh is signalled.
 */
#include "core/engine.h"

#include "core/base/socket.h"
#include "core/process.h"

// Placeholder until the tunnel manager lands: no tunnels, direct routing.

namespace vd {

void linkManager() { quitCh->wait(); }

void resetSession() {}

std::shared_ptr<mux::Session> liveSession() { return nullptr; }

Error probeServer(const Server&, Clock::duration) {
  return errOther("Server-Prüfung noch nicht verfügbar");
}

std::pair<Bytes, Error> serverKey(const std::string&) {
  return {Bytes(), errOther("ungültiger Server-Schlüssel")};
}

void statsLoop() { quitCh->wait(); }

std::pair<ConnPtr, Error> route(const Context::Ptr& ctx, const std::string& target) {
  auto [c, err] = dialTcp(ctx, target);
  return {ConnPtr(std::move(c)), err};
}

}  // namespace vd
