#include "server/server.h"

#include <cstdio>
#include <thread>

#include "core/base/context.h"
#include "core/base/ipaddr.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/tlsutil/tlsutil.h"
#include "server/host.h"

namespace vd::server {

namespace {

using namespace std::chrono_literals;

// A client that neither finishes its handshake nor its hello in this time
// is dropped.
constexpr auto kStartLimit = 15s;

void handle(std::unique_ptr<SocketConn> tcp, const tlsutil::ServerConfigPtr& tls, ServerState& state) {
  std::string peer = tcp->RemoteAddr();
  // As on the core's side: what the server sends must not pile up unsent
  // in the system, or the tunnel's window grows with its own queue.
  Error opt = tcp->setNoDelay(true);
  if (!opt) opt = tcp->setUnsentLimit(mux::kTunnelUnsent);
  if (opt) {
    logLine(peer + ": " + opt.message());
    return;
  }
  auto [conn, err] =
      tlsutil::serverHandshake(Context::withTimeout(Context::background(), kStartLimit), std::move(tcp), tls);
  if (err) {
    logLine(peer + ": " + err.message());
    return;
  }
  conn->SetDeadline(after(kStartLimit));
  auto [hello, herr] = mux::readHello(*conn, state.tokens());
  if (herr) {
    logLine(peer + ": hello: " + herr.message());
    conn->Close();
    return;
  }
  std::shared_ptr<mux::Session> session;
  uint8_t reply = mux::kHelloUnknownKey;
  if (hello.tokenKnown) std::tie(session, reply) = state.join(hello.sid);
  IoResult w = conn->Write(&reply, 1);
  conn->SetDeadline(kNoDeadline);
  if (w.err || reply == mux::kHelloUnknownKey) {
    if (reply == mux::kHelloUnknownKey) logLine(peer + ": unknown key");
    // The client learns of the refusal from the reply or the closed
    // connection, whichever way the end goes.
    (void)conn->CloseWrite();
    conn->Close();
    return;
  }
  // From here on the tunnel's own tasks own the connection.
  session->AddTunnel(ConnPtr(std::move(conn)));
}

}  // namespace

void logLine(const std::string& what) { std::fprintf(stderr, "velquin-drasso-server: %s\n", what.c_str()); }

ServerState::ServerState(std::vector<Bytes> tokens, Quirks quirks)
    : tokens_(std::move(tokens)),
      sessions_([quirks](std::shared_ptr<mux::Stream> st, std::string target) {
        serveStream(std::move(st), target, quirks);
      }) {}

std::pair<std::shared_ptr<mux::Session>, uint8_t> ServerState::join(const SessionId& sid) {
  return sessions_.Join(sid);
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
  for (;;) {
    auto [tcp, aerr] = ln->Accept();
    if (aerr) {
      // Out of handles and the like: wait a little instead of spinning.
      logLine("accept: " + aerr.message());
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // spawn wants a copyable task; the socket travels in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<SocketConn>>(std::move(tcp));
    if (!spawn([holder, tls = tls, state] { handle(std::move(*holder), tls, *state); }))
      logLine("accept: no thread for the connection");
  }
}

}  // namespace vd::server
