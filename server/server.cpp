#include "server/server.h"

#include <cstdio>
#include <thread>

#include "core/net/ipaddr.h"
#include "core/net/socket.h"
#include "core/sync/context.h"
#include "core/sync/thread.h"
#include "core/tlsutil/tlsutil.h"
#include "server/handshakes.h"
#include "server/host.h"

namespace vd::server {

using namespace std::chrono_literals;

void logLine(const std::string& what) {
  std::fprintf(stderr, "velquin-drasso-server: %s\n", what.c_str());
}

ServerState::ServerState(std::vector<Bytes> tokens, Quirks quirks)
    : tokens_(std::move(tokens)),
      sessions_([quirks](std::shared_ptr<mux::Stream> st, std::string target) {
        serveStream(std::move(st), target, quirks);
      }) {}

std::pair<std::shared_ptr<mux::Session>, uint8_t> ServerState::join(const SessionId& sid,
                                                                    size_t key) {
  return sessions_.Join(sid, key);
}

Error runServer(const Setup& setup, Quirks quirks) {
  const tlsutil::ServerConfigPtr& tls = setup.tls;
  std::string host = setup.listenHost;
  std::unique_ptr<Listener> ln;
  Error lerr;
  if (host.empty()) {
    // Every address: both families where the system has IPv6.
    std::tie(ln, lerr) = Listener::listenTcp("::", setup.listenPort);
    host = "::";
    if (lerr) {
      std::tie(ln, lerr) = Listener::listenTcp("0.0.0.0", setup.listenPort);
      host = "0.0.0.0";
    }
  } else {
    std::tie(ln, lerr) = Listener::listenTcp(host, setup.listenPort);
  }
  if (lerr) return lerr;
  // The port is bound and the configuration read: nothing needs root now.
  if (Error e = dropRoot()) return e;

  std::printf("listening %s\n", joinHostPort(host, std::to_string(ln->port())).c_str());
  std::fflush(stdout);

  auto state = std::make_shared<ServerState>(setup.tokens, quirks);
  // Never destroyed: the loops it posts to live as long as the process.
  auto* starts = new Handshakes(tls, *state, quirks.starts);
  for (;;) {
    auto [tcp, aerr] = ln->Accept();
    if (aerr) {
      // Out of handles and the like: wait a little instead of spinning.
      logLine("accept: " + aerr.message());
      std::this_thread::sleep_for(100ms);
      continue;
    }
    starts->admit(std::move(tcp));
  }
}

}  // namespace vd::server
