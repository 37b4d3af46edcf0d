#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/mux/loops.h"
#include "core/net/socket.h"
#include "core/sync/mutex.h"
#include "core/tlsutil/tlsutil.h"
#include "server/failed_starts.h"
#include "server/start_gate.h"

namespace vd::server {

class ServerState;

// New connections on their way to a tunnel: the TLS handshake, the hello
// and its reply run on the multiplexer's loops, without waiting and without
// a thread of their own, under one deadline for all of it. A connection
// that has sent nothing holds its socket and a few hundred bytes; the TLS
// state comes with its first bytes, the buffers of a tunnel once it is one.
// StartGate decides which may stay; failures are counted and told in
// summary lines (FailedStarts).
class Handshakes {
 public:
  Handshakes(tlsutil::ServerConfigPtr tls, ServerState& state, StartLimits limits);
  ~Handshakes();
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // From the accepting thread: takes the connection in, and closes those
  // the gate says must go for it.
  void admit(std::unique_ptr<SocketConn> tcp);

 private:
  struct Pending;
  struct Loop {
    // The loop thread's alone.
    std::unordered_map<StartGate::Id, std::unique_ptr<Pending>> conns;
  };

  // On the connection's loop.
  void start(size_t loop, StartGate::Id id, std::unique_ptr<SocketConn> tcp, std::string peer);
  void onReady(Pending& p);
  void fail(Pending& p, StartFailure why, const std::string& what);
  // Ends it, on its loop; the gate has let go of it already.
  void drop(size_t loop, StartGate::Id id);
  // drop on each one's loop: at once on this one, else posted.
  void closeSoon(const std::vector<StartGate::Id>& ids);
  void handOver(Pending& p);
  // Counts a failure; writes the summary line when one is due.
  void count(StartFailure why, const std::string& example);
  void tell();

  // Posts fn to the loop, counted in inFlight_ (and closing_, when it
  // closes a connection) until it has run.
  void posted(EventLoop& l, std::function<void()> fn, bool closes);

  const tlsutil::ServerConfigPtr tls_;
  ServerState& state_;
  Mutex mu_;
  CondVar roomCv_;  // inFlight_ or closing_ went down
  int inFlight_ GUARDED_BY(mu_) = 0;
  int closing_ GUARDED_BY(mu_) = 0;
  size_t highest_ GUARDED_BY(mu_) = 0;  // of gate_.size() since memory went back
  StartGate gate_ GUARDED_BY(mu_);
  FailedStarts failed_ GUARDED_BY(mu_);
  size_t next_ = 0;  // the accepting thread's: the loop for the next one
  std::array<Loop, mux::kMaxMuxLoops> loops_;
  EventLoop::Id tellTimer_ = 0;  // muxLoop(0)'s
};

}  // namespace vd::server
