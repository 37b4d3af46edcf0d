#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/engine/rates.h"
#include "core/engine/route.h"
#include "core/links/links.h"
#include "core/state/config.h"
#include "core/state/state.h"
#include "core/sync/context.h"
#include "core/sync/mutex.h"

namespace vd::mux {
class Session;
class Tunnel;
}  // namespace vd::mux

namespace vd {

// The bonding engine: the tunnel manager, which keeps one tunnel per usable
// link to the configured server while the feature is on, with the link rates
// and the link choice that routing and the stats loop use.
//
// Lock order: the runners' lock, then the link choice's, then the rates',
// then a session's; the configuration's lock is a leaf.
class Engine {
 public:
  explicit Engine(State& st);
  // Ends the runners; the session is closed.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  State& state() { return st_; }
  Rates& rates() { return rates_; }
  LinkPicker& picker() { return picker_; }

  // The manager's task; runs until the core quits.
  void linkManager();
  // One pass of the manager: the runners made to match the links and the
  // configuration.
  void syncTunnels();
  // Drops the multiplexer session and every link runner.
  void resetSession();
  // The session while at least one tunnel is live, else null.
  std::shared_ptr<mux::Session> liveSession() const;
  // The links that should carry a tunnel now, by name.
  std::map<std::string, Link> wantTunnels(const std::vector<Link>& links) const;

  // What the stats show of one link's runner.
  struct RunnerView {
    bool live = false;     // its tunnel is up
    bool stalled = false;  // that tunnel is stalled
    int fails = 0;         // attempts failed in a row
  };
  // Every runner, by link name.
  std::map<std::string, RunnerView> runners() const;

  // For tests: a session of the test's own, as if the runner of the link had
  // attached the tunnel to it.
  void adoptSessionForTest(std::shared_ptr<mux::Session> session,
                           std::shared_ptr<mux::Tunnel> tunnel, const Link& link);

 private:
  // One runner per link that should carry a tunnel.
  struct LinkRun {
    Link link;                         // as it was when the runner started
    Context::Ptr ctx;                  // cancelling it ends the runner
    std::shared_ptr<mux::Tunnel> tun;  // guarded by Runs::mu
    int fails = 0;                     // guarded by Runs::mu
  };
  // The runners and the session. Shared with the runners' tasks, which may
  // end after the engine.
  struct Runs {
    Mutex mu;
    std::shared_ptr<mux::Session> session GUARDED_BY(mu);
    std::string sessionKey GUARDED_BY(mu);
    std::map<std::string, std::shared_ptr<LinkRun>> byName GUARDED_BY(mu);
    void cancelAllLocked() REQUIRES(mu);
  };
  static void dialLoop(std::shared_ptr<Runs> runs, std::shared_ptr<LinkRun> run,
                       std::shared_ptr<mux::Session> session, Server server, SessionId sid);

  State& st_;
  Rates rates_;
  LinkPicker picker_;
  const std::shared_ptr<Runs> runs_;
};

// A one-off TLS connection and hello to a server that need not be stored.
Error probeServer(const Server& s, Clock::duration timeout);
// Decodes a server key: 64 hexadecimal digits to 32 bytes.
Result<Bytes> serverKey(const std::string& text);

}  // namespace vd
