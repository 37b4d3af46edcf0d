#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/links/links.h"
#include "core/mux/session.h"

namespace vd {

// The tunnel manager's state, shared with the stats loop.

// One runner per link that should carry a tunnel.
struct linkRun {
  Link link;                            // as it was when the runner started
  Context::Ptr ctx;                     // cancelling it ends the runner
  std::shared_ptr<mux::Tunnel> tun;     // guarded by runsMu
  int fails = 0;                        // guarded by runsMu

  void cancel() { ctx->cancel(); }
};

// Taken before ratesMu and before any session's lock, never after them.
extern std::mutex runsMu;
extern std::shared_ptr<mux::Session> muxSession;             // guarded by runsMu
extern std::string sessionKey;                               // guarded by runsMu
extern std::map<std::string, std::shared_ptr<linkRun>> runs;  // guarded by runsMu

// The links that should carry a tunnel now, by name.
std::map<std::string, Link> wantTunnels(const std::vector<Link>& links);

}  // namespace vd
