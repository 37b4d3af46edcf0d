#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/mux/hello.h"

namespace vd::standin {

// The server's configuration file: "cert", "key", "listen", "tokens".
struct Setup {
  std::string certPem, keyPem;
  std::string listenHost;  // empty: every address
  uint16_t listenPort = 0;
  std::vector<Bytes> tokens;
};
// Errors name the member at fault, never a key or token.
std::pair<Setup, Error> loadSetup(const std::string& path);

// What all tunnels of the server share.
class ServerState {
 public:
  explicit ServerState(std::vector<Bytes> tokens) : tokens_(std::move(tokens)) {}
  const std::vector<Bytes>& tokens() const { return tokens_; }
  // Records the session id of an accepted hello; true when it was known.
  bool admitSession(const mux::SessionId& sid);

 private:
  const std::vector<Bytes> tokens_;
  std::mutex mu_;
  std::set<mux::SessionId> sessions_;  // guarded by mu_
};

// Everything after a hello answered with 0 or 1: the frames of one tunnel.
// Returns when the tunnel is over; the connection is closed afterwards.
void serveTunnel(Conn& conn, const mux::HelloIn& hello, ServerState& state);

// Listens, says so on standard output ("listening HOST:PORT") and serves
// until the process ends. Returns only on a start-up failure.
Error runServer(const Setup& setup);

}  // namespace vd::standin
